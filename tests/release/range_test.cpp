/*
 * Checks parseRange against a 100-byte object. One well-formed byte range becomes Partial, with
 * start and length clamped to the object. A start past the end or a zero-length suffix is
 * Unsatisfiable. No header, several ranges, a reversed or malformed range, another unit or an
 * overflowing number all fall back to Whole.
 */
#include "release/range.hpp"

#include <gtest/gtest.h>

namespace mk::release {
namespace {

TEST(ParseRange, SingleRangesAgainstAHundredByteObject) {
  struct Case {
    const char* header;
    ByteRange::Kind kind;
    std::int64_t start, length;
  };
  const Case cases[] = {
      {"", ByteRange::Whole, 0, 0},
      {"bytes=10-", ByteRange::Partial, 10, 90},
      {"bytes=0-", ByteRange::Partial, 0, 100},
      {"bytes=99-", ByteRange::Partial, 99, 1},
      {"bytes=10-19", ByteRange::Partial, 10, 10},
      {"bytes=10-500", ByteRange::Partial, 10, 90},
      {"bytes=-5", ByteRange::Partial, 95, 5},
      {"bytes=-500", ByteRange::Partial, 0, 100},
      {"Bytes= 3-4", ByteRange::Partial, 3, 2},
      {"bytes=100-", ByteRange::Unsatisfiable, 0, 0},
      {"bytes=200-300", ByteRange::Unsatisfiable, 0, 0},
      {"bytes=-0", ByteRange::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", ByteRange::Whole, 0, 0},
      {"bytes=5-2", ByteRange::Whole, 0, 0},
      {"bytes=abc", ByteRange::Whole, 0, 0},
      {"items=1-2", ByteRange::Whole, 0, 0},
      {"bytes=99999999999999999999-", ByteRange::Whole, 0, 0},
  };
  for (const Case& c : cases) {
    ByteRange r = parseRange(c.header, 100);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == ByteRange::Partial) {
      EXPECT_EQ(r.start, c.start) << c.header;
      EXPECT_EQ(r.length, c.length) << c.header;
    }
  }
  // On an empty object even bytes=0- has nothing to return.
  EXPECT_EQ(parseRange("bytes=0-", 0).kind, ByteRange::Unsatisfiable);
}

}  // namespace
}  // namespace mk::release
