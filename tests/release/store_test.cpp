#include "release/store.hpp"

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "release/fixture.hpp"

namespace mk::release::test {
namespace {

class StoreTest : public ReleaseTest {};

TEST_F(StoreTest, PutStoresTheRangeWholeOrNothing) {
  const std::string bytes = noise(3 << 20, 11);
  put(root_ / "src.bin", bytes);
  ObjectStore store(root_ / "objects");
  ASSERT_FALSE(store.prepare());

  const std::string middle = bytes.substr(1000, 2 << 20);
  const std::string digest = sha256Hex(middle);
  std::atomic<std::int64_t> written{0};
  ASSERT_FALSE(store.put(root_ / "src.bin", 1000, 2 << 20, digest, &written));
  EXPECT_TRUE(store.has(digest));
  EXPECT_EQ(slurp(store.pathOf(digest)), middle);
  EXPECT_EQ(written.load(), 2 << 20);

  // A source that ends before the range does: an error, and neither object nor temporary file.
  const std::string missing(64, 'b');
  Error err = store.put(root_ / "src.bin", (3 << 20) - 10, 20, missing, nullptr);
  EXPECT_TRUE(err);
  EXPECT_FALSE(store.has(missing));
  EXPECT_EQ(objectNames(root_), std::set<std::string>{digest});

  ASSERT_FALSE(store.put(root_ / "src.bin", 5, 0, sha256Hex(""), nullptr));
  EXPECT_EQ(slurp(store.pathOf(sha256Hex(""))), "");
}

}  // namespace
}  // namespace mk::release::test
