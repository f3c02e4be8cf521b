// A second launcher brings the first one's window back: found by class and title, restored when
// minimised, and made the foreground window.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/instance.hpp"
#include "window/frame_win32.hpp"

namespace mk {
namespace {

HWND showFrame(const char* title) {
  ShellOptions options;
  options.title = title;
  options.width = 320;
  options.height = 200;
  auto frame = createFrame(options, nullptr);
  EXPECT_TRUE(frame) << frame.error().text();
  if (!frame) return nullptr;
  ShowWindow(*frame, SW_SHOW);
  return *frame;
}

TEST(ShowOtherLauncher, RestoresTheMinimisedLauncherWindowAndBringsItToTheFront) {
  HWND launcher = showFrame("Morvane: Kelbrin");
  HWND other = showFrame("Morvane: Kelbrin notes");
  ASSERT_TRUE(launcher != nullptr && other != nullptr);
  ShowWindow(launcher, SW_MINIMIZE);
  SetForegroundWindow(other);
  ASSERT_TRUE(IsIconic(launcher));
  ASSERT_EQ(GetForegroundWindow(), other);

  showOtherLauncher();

  EXPECT_FALSE(IsIconic(launcher));
  EXPECT_EQ(GetForegroundWindow(), launcher);
  EXPECT_FALSE(IsIconic(other));
  destroyFrame(other);
  destroyFrame(launcher);
}

}  // namespace
}  // namespace mk
