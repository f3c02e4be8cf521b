#include "engine/part_digest.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "platform/file.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TrailingDigest, HashesWhatIsWrittenAfterTheHeadItWasGiven) {
  test::TempDir dir;
  const auto path = dir / "f.part";
  const std::string content = test::noise((5 << 20) + 12345, 3);
  // Pieces of every kind of size: under the read step, over it, and one byte.
  const std::size_t ends[] = {100000, 100001, 1 << 20, (3 << 20) + 7, content.size()};
  auto file = File::open(path, File::Mode::Update);
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->writeAt(bytesOf(content.substr(0, ends[0])), 0));
  PartDigest digest;
  ASSERT_FALSE(digest.catchUp(path, static_cast<std::int64_t>(ends[0])));
  {
    TrailingDigest trail(digest, path);
    for (std::size_t i = 1; i < std::size(ends); ++i) {
      ASSERT_FALSE(file->writeAt(bytesOf(content.substr(ends[i - 1], ends[i] - ends[i - 1])),
                                 static_cast<std::int64_t>(ends[i - 1])));
      trail.advance(static_cast<std::int64_t>(ends[i]));
      trail.advance(static_cast<std::int64_t>(ends[0]));  // going back is no change
    }
    ASSERT_FALSE(trail.wait());
  }
  manifest::FileHash h = digest.finish();
  EXPECT_EQ(h.size, std::ssize(content));
  EXPECT_EQ(h.sha256, sha256Hex(content));
}

TEST(TrailingDigest, AReadPastTheEndIsAnErrorAndEmptiesTheDigest) {
  test::TempDir dir;
  const auto path = dir / "f.part";
  ASSERT_FALSE(writeFile(path, std::string(1000, 'x')));
  PartDigest digest;
  TrailingDigest trail(digest, path);
  trail.advance(500);
  trail.advance(2000);
  EXPECT_TRUE(trail.wait());
  EXPECT_EQ(digest.size(), 0);
  trail.advance(3000);
  EXPECT_TRUE(trail.wait());  // the failure stays
}

}  // namespace
}  // namespace mk
