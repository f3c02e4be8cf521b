#include <gtest/gtest.h>

#include "base/event.hpp"
#include "platform/instance.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

TEST(Instance, ShowingTheOtherLauncherReachesItsHolder) {
  test::TempDir dir;
  Event shown;
  ASSERT_TRUE(holdInstance(dir.path(), [&] { shown.signal(); }));
  showOtherLauncher();
  shown.wait();
  releaseInstance();
  // Released: the folder can be taken again at once.
  EXPECT_TRUE(holdInstance(dir.path()));
  releaseInstance();
}

}  // namespace
}  // namespace mk
