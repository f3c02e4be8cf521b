// The shell's window without its web view, under Wine: class, title, size, style, position, the
// events its owner relies on, and the queue of posted functions.
#include "window/frame_win32.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/messages_win32.hpp"

namespace mk {
namespace {

// Only the title and size are set; every other option keeps its default.
ShellOptions frameOptions(int width, int height) {
  ShellOptions options;
  options.title = "Morvane: Kelbrin";
  options.width = width;
  options.height = height;
  return options;
}

// Counts what the frame reports to its owner. quitOnDestroy lets a test check that a quit posted
// from destroyed() is still in the thread's queue afterwards.
struct RecordedEvents final : FrameEvents {
  void activated() override { ++activations; }
  void resized(int width, int height) override { sizes.emplace_back(width, height); }
  void moved() override {}
  void destroyed() override {
    ++destructions;
    // Exit code 7 lets the test tell this quit apart by its wParam.
    if (quitOnDestroy) PostQuitMessage(7);
  }

  bool quitOnDestroy = false;

  int activations = 0;
  int destructions = 0;
  std::vector<std::pair<int, int>> sizes;
};

SIZE clientSize(HWND w) {
  RECT r;
  GetClientRect(w, &r);
  // The client rectangle starts at 0,0, but taking differences works either way.
  return SIZE{r.right - r.left, r.bottom - r.top};
}

TEST(FrameWindow, FixedSizeWindowOfTheAskedClientSizeCentredOnThePrimaryScreen) {
  // One size is even and one odd, and both must match the client area exactly, not the outer
  // rectangle.
  for (SIZE size : {SIZE{800, 450}, SIZE{333, 211}}) {
    SCOPED_TRACE(testing::Message() << size.cx << "x" << size.cy);
    auto frame = createFrame(frameOptions(size.cx, size.cy), nullptr);
    ASSERT_TRUE(frame) << frame.error().text();
    HWND w = *frame;

    wchar_t text[64];
    ASSERT_GT(GetClassNameW(w, text, 64), 0);
    EXPECT_EQ(std::wstring(text), L"webview");
    GetWindowTextW(w, text, 64);
    EXPECT_EQ(std::wstring(text), L"Morvane: Kelbrin");
    SIZE client = clientSize(w);
    EXPECT_EQ(client.cx, size.cx);
    EXPECT_EQ(client.cy, size.cy);
    auto style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
    // The sizing frame and maximise box must be absent, while the caption, system menu and
    // minimise box must all be present.
    EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0u);
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX),
              DWORD{WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX});

    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    RECT outer;
    GetWindowRect(w, &outer);
    const RECT& work = monitor.rcWork;
    // Centring is measured against the work area, within one pixel so that an odd leftover can
    // fall on either side. For example, an 815-wide window on a 1920-wide work area has margins of
    // 552 and 553.
    EXPECT_NEAR(outer.left - work.left, work.right - outer.right, 1);
    EXPECT_NEAR(outer.top - work.top, work.bottom - outer.bottom, 1);
    destroyFrame(w);
    EXPECT_FALSE(IsWindow(w));
  }
}

TEST(FrameWindow, FixedSizeTakesTheSizingFrameAwayAndKeepsThePosition) {
  RecordedEvents events;
  auto frame = createFrame(frameOptions(640, 360), &events);
  ASSERT_TRUE(frame) << frame.error().text();
  HWND w = *frame;
  // As if it had been made resizable: the new outer size must follow the new, thinner frame.
  SetWindowLongPtrW(w, GWL_STYLE, GetWindowLongPtrW(w, GWL_STYLE) | WS_THICKFRAME | WS_MAXIMIZEBOX);
  // SWP_FRAMECHANGED makes the system recompute the non-client area for the changed style, without
  // moving or resizing the window.
  SetWindowPos(w, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  RECT before;
  GetWindowRect(w, &before);

  setFrameClientSize(w, 500, 300);

  SIZE client = clientSize(w);
  EXPECT_EQ(client.cx, 500);
  EXPECT_EQ(client.cy, 300);
  EXPECT_EQ(GetWindowLongPtrW(w, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  RECT after;
  GetWindowRect(w, &after);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  ASSERT_FALSE(events.sizes.empty());
  // The last resize report carries the new client size.
  EXPECT_EQ(events.sizes.back(), std::make_pair(500, 300));
  destroyFrame(w);
  EXPECT_EQ(events.destructions, 0) << "a window its owner destroys reports nothing";
}

TEST(FrameWindow, ActivationIsReportedOnlyWithAutoFocusAndClosingReportsTheEnd) {
  for (bool autoFocus : {true, false}) {
    SCOPED_TRACE(autoFocus ? "autoFocus" : "no autoFocus");
    RecordedEvents events;
    ShellOptions options = frameOptions(300, 200);
    options.autoFocus = autoFocus;
    auto frame = createFrame(options, &events);
    ASSERT_TRUE(frame) << frame.error().text();
    ShowWindow(*frame, SW_SHOW);
    SetForegroundWindow(*frame);
    // With autoFocus off nothing is reported, even though SetForegroundWindow does activate the
    // window.
    EXPECT_EQ(events.activations > 0, autoFocus);

    // Closing ends the owner's loop: the quit it posts survives the window's last messages.
    events.quitOnDestroy = true;
    // SendMessageW handles WM_CLOSE before it returns, so the window is already gone on the next
    // line.
    SendMessageW(*frame, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(*frame));
    EXPECT_EQ(events.destructions, 1);
    MSG quit;
    // PM_REMOVE takes the quit out of the queue, so the next iteration starts with none.
    ASSERT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(quit.wParam, 7u);
  }
}

TEST(FrameWindow, PostedFunctionsRunOnTheWindowThreadOrAreFreedUnrun) {
  auto frame = createFrame(frameOptions(300, 200), nullptr);
  ASSERT_TRUE(frame) << frame.error().text();
  HWND w = *frame;

  std::thread::id ranOn;
  // The function is posted from another thread and must run on the thread that owns the window,
  // which is the test's thread.
  std::thread poster(
      [&] { EXPECT_TRUE(postToFrame(w, [&] { ranOn = std::this_thread::get_id(); })); });
  poster.join();
  // Only pumping this thread's messages delivers the posted function.
  ASSERT_TRUE(test::pumpUntil([&] { return ranOn != std::thread::id(); }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // A function holds the token; when it is freed the count drops back to one.
  auto token = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE(postToFrame(w, [token, &ran] { ran = true; }));
  // The count is two: the test's own token plus the copy held by the queued function.
  EXPECT_EQ(token.use_count(), 2);
  destroyFrame(w);  // with the function still queued
  EXPECT_EQ(token.use_count(), 1);
  // Posting to a window that is gone fails, and the function is freed at once.
  EXPECT_FALSE(postToFrame(w, [token, &ran] { ran = true; }));
  EXPECT_EQ(token.use_count(), 1);
  // Pumps for 50 ms so that any stray message gets its chance; the function must still not run.
  test::pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mk
