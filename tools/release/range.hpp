// The Range header of a GET, as the local server honours it.
#pragma once

#include <cstdint>
#include <string_view>

namespace mk::release {

struct ByteRange {
  enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
  std::int64_t start = 0;
  std::int64_t length = 0;  // for Partial
};

// One range of an object of size bytes: "bytes=N-", "bytes=N-M" (M past the end is cut to it)
// or "bytes=-N" (the last N bytes) give Partial; a start at or past the end, or an empty suffix,
// Unsatisfiable. No header, several ranges or text that is not a range give Whole: a server
// may always answer with the whole object.
ByteRange parseRange(std::string_view header, std::int64_t size);

}  // namespace mk::release
