#include <gtest/gtest.h>

#include "base/event.hpp"
#include "platform/instance.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

TEST(Instance, ShowingTheOtherLauncherReachesItsHolder) {
  test::TempDir dir;
  Event shown;
  ASSERT_TRUE(holdInstance(dir.path(), [&] { shown.signal(); }).ok());
  showOtherLauncher();
  shown.wait();
  releaseInstance();
  // Released: the folder can be taken again at once, and a hold that names no handler (the
  // launcher after a roll-back) still presents the window.
  Event shownAgain;
  ASSERT_TRUE(holdInstance(dir.path(), [&] { shownAgain.signal(); }).ok());
  releaseInstance();
  EXPECT_TRUE(holdInstance(dir.path()).ok());
  showOtherLauncher();
  shownAgain.wait();
  // The handler outlives the hold; this one must not outlive the test.
  ASSERT_TRUE(holdInstance(dir.path(), [] {}).ok());
  releaseInstance();
}

}  // namespace
}  // namespace mk
