// The window front end on a Windows without the WebView2 runtime (as under Wine): it declines the
// run before it leaves any trace, so the console that takes over starts from a clean slate.
#include <gtest/gtest.h>
#include <windows.h>

#include "base/clock.hpp"
#include "engine/launcher_fixture.hpp"
#include "platform/instance.hpp"
#include "platform/win32_error.hpp"
#include "window/host.hpp"
#include "window/shell.hpp"

namespace mk {
namespace {

using RunWindowWithoutRuntime = test::LauncherTest;

TEST_F(RunWindowWithoutRuntime, DeclinesBeforeLogFileMutexOrWindow) {
  if (!webViewVersion().empty()) GTEST_SKIP() << "a WebView2 runtime is installed here";
  auto l = make();
  ASSERT_NE(l, nullptr);

  EXPECT_FALSE(runWindow(*l, systemClock()));

  EXPECT_FALSE(std::filesystem::exists(dir / "launcher.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "launcher.log.old"));
  // The folder's single-instance mutex was never made: creating it now makes it anew.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, widen(instanceName(dir.path())).c_str());
  DWORD created = GetLastError();
  ASSERT_NE(mutex, nullptr);
  CloseHandle(mutex);
  EXPECT_NE(created, DWORD{ERROR_ALREADY_EXISTS});
  EXPECT_EQ(FindWindowW(L"webview", L"Morvane: Kelbrin"), nullptr);
}

}  // namespace
}  // namespace mk
