// Byte streams: the one reader interface that files, response bodies and wrappers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace mk {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes and returns how many were read. End of stream is a return of 0
  // with err left empty. On failure err is set; bytes read before the failure may come with it.
  virtual std::size_t read(std::span<std::uint8_t> buf, Error& err) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of bytes or fails.
  virtual Error write(std::span<const std::uint8_t> bytes) = 0;
};

// Copies src to dst until the end of src or the first error, through buf. Returns the byte
// count copied and the error, if any.
std::int64_t copy(Writer& dst, Reader& src, std::span<std::uint8_t> buf, Error& err);

// Fills buf from src until it is full or the stream ends, and returns the byte count. Sets eof
// at the end of the stream; on a read error sets err, the bytes before it counted.
std::size_t readFull(Reader& src, std::span<std::uint8_t> buf, bool& eof, Error& err);

// Reads src to its end, keeping at most limit bytes: what lies beyond the limit is left unread
// and raises no error, so a caller that must not accept a longer stream reads limit + 1 and
// compares. On a read error the bytes read before it are dropped and the error is returned.
// expected: the size src is believed to have (0: unknown). Those bytes are read straight into
// one allocation of that size; a large file or body read in growing pieces would briefly hold
// its bytes up to three times and copy them again at each growth.
Result<std::string> readAllBounded(Reader& src, std::int64_t limit, std::int64_t expected = 0);

}  // namespace mk
