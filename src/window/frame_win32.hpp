// The Windows shell's top-level window without its web view: class, style, size, position, icon,
// and the queue of functions posted to the UI thread. Separate from the web view so it can be
// made and tested where no WebView2 runtime exists.
#pragma once

#include <windows.h>

#include <functional>

#include "base/error.hpp"
#include "window/shell.hpp"

namespace mk {

inline constexpr wchar_t kFrameClass[] = L"webview";
// A fixed-size window: no sizing frame, no maximise box.
inline constexpr DWORD kFrameStyle = WS_OVERLAPPEDWINDOW & ~WS_THICKFRAME & ~WS_MAXIMIZEBOX;

// What the frame reports to its owner. Called on the UI thread from the window procedure.
class FrameEvents {
 public:
  virtual void activated() = 0;                     // only when ShellOptions::autoFocus
  virtual void resized(int width, int height) = 0;  // new client size; not when minimised
  virtual void moved() = 0;
  virtual void destroyed() = 0;  // the window is going away (the user closed it, or destroyFrame)

 protected:
  ~FrameEvents() = default;
};

// Creates the window, hidden, with a client area of options.width x options.height, centred on the
// primary screen's work area when options.center, and the executable's icon group
// options.iconResource when there is one. events may be null; it must outlive the window or be
// detached by destroyFrame.
Result<HWND> createFrame(const ShellOptions& options, FrameEvents* events);
// Detaches the events and destroys the window; functions still queued for it are freed, not run.
void destroyFrame(HWND frame);
// Makes the client area width x height and the window fixed-size, keeping its position.
void setFrameClientSize(HWND frame, int width, int height);
// Queues fn to run on the frame's thread. Any thread. When the window is gone fn is freed without
// running and the answer is false.
bool postToFrame(HWND frame, std::function<void()> fn);

}  // namespace mk
