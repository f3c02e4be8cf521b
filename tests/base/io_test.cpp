#include "base/io.hpp"

#include <gtest/gtest.h>

#include "support/readers.hpp"

namespace mk {
namespace {

TEST(ReadAllBounded, KeepsAtMostTheLimitWhateverTheReadSizesAndTheExpectedSize) {
  std::string text(200000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 251);
  struct Case {
    std::int64_t limit;
    std::size_t step;
    std::size_t want;
    std::int64_t expected = 0;  // what the caller believes the size is
  } cases[] = {
      {INT64_MAX, SIZE_MAX, 200000},  // past the copy buffer, in one go
      {INT64_MAX, 3, 200000},         // many short reads
      {200000, 1000, 200000},         // exactly the limit
      {65536, SIZE_MAX, 65536},       // cut at the buffer's size
      {65537, 7, 65537},
      {0, SIZE_MAX, 0},
      {INT64_MAX, SIZE_MAX, 200000, 200000},  // as expected
      {INT64_MAX, 4096, 200000, 200000},
      {INT64_MAX, 1000, 200000, 150000},   // the source grew since its size was taken
      {INT64_MAX, 1000, 200000, 300000},   // or shrank
      {100000, SIZE_MAX, 100000, 200000},  // the limit still holds
      {100001, 3, 100001, 100000},
  };
  for (const Case& c : cases) {
    test::StringReader r(text, c.step);
    auto got = readAllBounded(r, c.limit, c.expected);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == text.substr(0, c.want))
        << "limit " << c.limit << " step " << c.step << " expected " << c.expected;
  }
}

TEST(ReadAllBounded, AReadErrorIsTheResult) {
  Error cut = Error::make("connection reset");
  test::StringReader r("partial", 3, cut);
  auto got = readAllBounded(r, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), cut));
}

}  // namespace
}  // namespace mk
