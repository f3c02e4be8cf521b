#include "platform/instance.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mk {
namespace {

TEST(Fnv32, KnownValuesAndTheMutexName) {
  EXPECT_EQ(fnv32(""), 0x811C9DC5u);
  EXPECT_EQ(fnv32("a"), 0xE40C292Cu);
  EXPECT_EQ(fnv32("foobar"), 0xBF9CF968u);
  // The same folder in another letter case names the same lock; another folder does not.
  EXPECT_EQ(instanceName("C:\\Games\\Morvane"), instanceName("c:\\games\\MORVANE"));
  EXPECT_NE(instanceName("C:\\Games\\Morvane"), instanceName("C:\\Games\\Morvane2"));
  EXPECT_EQ(instanceName("a"), "Local\\MorvaneKelbrinLauncher-e40c292c");
}

TEST(Instance, OneHolderPerFolderUntilReleased) {
  test::TempDir dir;
  ASSERT_TRUE(holdInstance(dir.path()));
  // A second launcher for the same folder gives up after its tries (about 3 s).
  EXPECT_FALSE(holdInstance(dir.path()));
  // Another folder is free.
  test::TempDir other;
  EXPECT_TRUE(holdInstance(other.path()));
  releaseInstance();  // the last one taken
}

}  // namespace
}  // namespace mk
