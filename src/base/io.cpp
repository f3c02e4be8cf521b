/*
 * Loops over Reader::read to fill a buffer, to copy a stream into a Writer, or to read a whole
 * stream under a size cap. Each loop takes a zero return with no error as the end of the stream.
 */
#include "base/io.hpp"

#include <algorithm>

namespace mk {

std::size_t readFull(Reader& src, std::span<std::uint8_t> buf, bool& eof, Error& err) {
  std::size_t n = 0;
  while (n < buf.size()) {
    std::size_t got = src.read(buf.subspan(n), err);
    // Clamped, so a reader that reports more than it was given cannot push n past the buffer.
    n += std::min(got, buf.size() - n);
    if (err) return n;
    if (got == 0) {
      eof = true;
      return n;
    }
  }
  return n;
}

std::int64_t copy(Writer& dst, Reader& src, std::span<std::uint8_t> buf, Error& err) {
  std::int64_t total = 0;
  for (;;) {
    Error readErr;
    std::size_t n = src.read(buf, readErr);
    // Bytes that arrive together with a read error are still written before that error is
    // returned.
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

Result<std::string> readAllBounded(Reader& src, std::int64_t limit, std::int64_t expected) {
  std::string out;
  Error err;
  bool ended = false;
  // Straight into the string's memory: clearing megabytes first would cost as much again.
  out.resize_and_overwrite(
      static_cast<std::size_t>(std::clamp<std::int64_t>(expected, 0, limit)),
      [&](char* data, std::size_t size) {
        std::size_t have = 0;
        while (have < size) {
          std::size_t n =
              src.read(std::span(reinterpret_cast<std::uint8_t*>(data) + have, size - have), err);
          have += n;
          if (err) break;
          if (n == 0) {
            ended = true;
            break;
          }
        }
        // The string keeps only the bytes actually read. For example, expected 100 with a 40-byte
        // stream yields 40 bytes, and ended is set.
        return have;
      });
  if (err) return fail(err);
  // Past what was expected (or nothing was): in pieces, so the end costs no growth.
  std::uint8_t buf[64 * 1024];
  // Runs only when the first phase filled its whole size without reaching the end. With limit 10
  // and expected 100, the first phase reads 10 bytes and this loop never starts.
  while (!ended && static_cast<std::int64_t>(out.size()) < limit) {
    std::int64_t left = limit - static_cast<std::int64_t>(out.size());
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, left));
    std::size_t n = src.read(std::span<std::uint8_t>(buf, want), err);
    out.append(reinterpret_cast<const char*>(buf), n);
    if (err) return fail(err);
    if (n == 0) break;
  }
  return out;
}

}  // namespace mk
