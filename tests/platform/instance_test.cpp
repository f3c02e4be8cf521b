#include "platform/instance.hpp"

#include <gtest/gtest.h>

#include "support/other_launcher.hpp"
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

TEST(Instance, OneHolderPerFolderAndHeldOnceByThisProcess) {
  test::TempDir dir;
  {
    test::OtherLauncher other(dir.path());
    ASSERT_TRUE(other.holds());
    EXPECT_TRUE(instanceHeld(dir.path()));
    // This launcher gives up after its tries (about 3 s).
    EXPECT_EQ(holdInstance(dir.path()).text(), kAnotherLauncher);
  }
  EXPECT_FALSE(instanceHeld(dir.path()));
  ASSERT_TRUE(holdInstance(dir.path()).ok());
  // Asked again, as the console asks after a window that could not open: the same lock, at once.
  EXPECT_TRUE(holdInstance(dir.path()).ok());
  EXPECT_TRUE(instanceHeld(dir.path()));
  // A process holds one folder: another lets the first go.
  test::TempDir other;
  ASSERT_TRUE(holdInstance(other.path()).ok());
  EXPECT_FALSE(instanceHeld(dir.path()));
  releaseInstance();
  EXPECT_FALSE(instanceHeld(other.path()));
}

}  // namespace
}  // namespace mk
