#include "base/io.hpp"

namespace mk {

std::int64_t copy(Writer& dst, Reader& src, std::span<std::uint8_t> buf, Error& err) {
  std::int64_t total = 0;
  for (;;) {
    Error readErr;
    std::size_t n = src.read(buf, readErr);
    if (n > 0) {
      if (Error w = dst.write(buf.first(n))) {
        err = w;
        return total;
      }
      total += static_cast<std::int64_t>(n);
    }
    if (readErr) {
      err = readErr;
      return total;
    }
    if (n == 0) return total;
  }
}

}  // namespace mk
