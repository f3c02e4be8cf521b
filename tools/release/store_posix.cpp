#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "release/store.hpp"

namespace mk::release {

namespace {

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Error copyRange(const std::filesystem::path& from, std::int64_t offset, std::int64_t size,
                const std::filesystem::path& to, std::atomic<std::int64_t>* written) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return posixError("open " + pathText(from), errno);
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return posixError("open " + pathText(to), errno);
  off_t at = offset;
  std::int64_t done = 0;
  while (done < size) {
    ssize_t n =
        ::copy_file_range(in.fd, &at, out.fd, nullptr, static_cast<std::size_t>(size - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0 &&
        (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      // File systems (or kernels) that cannot copy between these two files.
      ::close(out.fd);
      out.fd = -1;
      return copyRangeByReads(from, offset, size, to, written);
    }
    if (n < 0) return posixError("copy " + pathText(from) + " to " + pathText(to), errno);
    if (n == 0) {
      return Error::system("read " + pathText(from) + ": unexpected end of file", {}, true);
    }
    done += n;
    if (written != nullptr) *written += n;
  }
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return posixError("close " + pathText(to), errno);
  }
  out.fd = -1;
  return {};
}

}  // namespace mk::release
