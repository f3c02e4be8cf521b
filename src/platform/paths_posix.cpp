#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/paths.hpp"

namespace mk {

Result<std::filesystem::path> executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(posixError("readlink /proc/self/exe", errno, false));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    // The link may have been cut to the buffer's size; try again with room to spare.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace mk
