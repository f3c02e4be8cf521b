/*
 * Creates and runs the launcher's top-level window without its web view. The window class is
 * registered once, the outer size is derived from the wanted client size, and a heap FrameState
 * (events plus autoFocus) is attached to GWLP_USERDATA for frameProc to route messages to
 * FrameEvents. postToFrame sends heap std::function objects through a private message. frameProc
 * runs and frees each one, and at WM_NCDESTROY frees any still queued along with the state.
 * destroyFrame clears the events pointer first, so an owner tearing down the window gets no
 * destroyed() call.
 */
#include "window/frame_win32.hpp"

#include <algorithm>
#include <memory>

#include "platform/win32_error.hpp"

namespace mk {

namespace {

// Carries a heap-allocated std::function<void()> in lParam.
constexpr UINT kRunMessage = WM_APP + 1;

// Lives from createFrame until WM_NCDESTROY.
struct FrameState {
  FrameEvents* events;
  bool autoFocus;
};

// Null while CreateWindowExW is still sending its early messages and after WM_NCDESTROY, which is
// why every use below checks it.
FrameState* stateOf(HWND frame) {
  return reinterpret_cast<FrameState*>(GetWindowLongPtrW(frame, GWLP_USERDATA));
}

LRESULT CALLBACK frameProc(HWND frame, UINT msg, WPARAM wp, LPARAM lp) {
  FrameState* state = stateOf(frame);
  FrameEvents* events = state != nullptr ? state->events : nullptr;
  switch (msg) {
    case kRunMessage: {
      // The unique_ptr frees the function even if it throws, and an empty function is skipped.
      std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
      if (*fn) (*fn)();
      return 0;
    }
    case WM_ACTIVATE:
      // With autoFocus, returning 0 skips DefWindowProcW, so the owner's activated() takes the
      // place of the default focus step.
      if (LOWORD(wp) != WA_INACTIVE && events != nullptr && state->autoFocus) {
        events->activated();
        return 0;
      }
      break;
    case WM_SIZE:
      // Minimising sends a 0 by 0 size; skipping it keeps the owner from shrinking its content to
      // nothing.
      if (wp != SIZE_MINIMIZED && events != nullptr) events->resized(LOWORD(lp), HIWORD(lp));
      break;
    case WM_MOVE:
      if (events != nullptr) events->moved();
      break;
    case WM_DESTROY:
      if (events != nullptr) events->destroyed();
      break;
    case WM_NCDESTROY: {
      // Posts that arrived before the window went are freed here; later ones fail to post.
      // PeekMessageW hands out WM_QUIT whatever the filter (once no post matches): it goes back.
      MSG queued;
      // Only this window's run messages are drained, and each is freed unrun.
      while (PeekMessageW(&queued, frame, kRunMessage, kRunMessage, PM_REMOVE)) {
        if (queued.message == WM_QUIT) {
          // Posts the quit again, with its exit code, so the message loop still ends.
          PostQuitMessage(static_cast<int>(queued.wParam));
          break;
        }
        delete reinterpret_cast<std::function<void()>*>(queued.lParam);
      }
      // Cleared before the delete, so any later message sees no state.
      SetWindowLongPtrW(frame, GWLP_USERDATA, 0);
      delete state;
      break;
    }
    default:
      break;
  }
  return DefWindowProcW(frame, msg, wp, lp);
}

Error registerFrameClass() {
  // The static is initialised once per process, in a thread-safe way, so registration is tried
  // once and its outcome, a failure included, is returned on every later call.
  static const DWORD error = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = frameProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The page is dark: no white flash before the web view paints.
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = kFrameClass;
    return RegisterClassExW(&wc) != 0 ? DWORD{0} : GetLastError();
  }();
  return error == 0 ? Error() : windowsError("register the window class", error);
}

void setIcons(HWND frame, int resource) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  auto load = [&](int size, UINT flags) {
    return static_cast<HICON>(
        LoadImageW(module, MAKEINTRESOURCEW(resource), IMAGE_ICON, size, size, flags | LR_SHARED));
  };
  // Size 0 with LR_DEFAULTSIZE takes the system's large icon size. LR_SHARED leaves the icons to
  // the system, and a missing resource skips that icon.
  if (HICON big = load(0, LR_DEFAULTSIZE)) {
    SendMessageW(frame, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  }
  if (HICON small = load(GetSystemMetrics(SM_CXSMICON), 0)) {
    SendMessageW(frame, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  }
}

}  // namespace

Result<HWND> createFrame(const ShellOptions& options, FrameEvents* events) {
  if (Error err = registerFrameClass()) return fail(err);
  RECT outer{0, 0, options.width, options.height};
  // Grows the rectangle from client size to outer size for this style.
  AdjustWindowRectEx(&outer, kFrameStyle, FALSE, 0);
  int width = outer.right - outer.left;
  int height = outer.bottom - outer.top;
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (options.center &&
      GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    const RECT& work = monitor.rcWork;
    // Centres the window in the work area. For example, a 1920-wide work area and a 1000-wide
    // window give x = left + 460. The max with 0 pins an oversized window to the top-left corner.
    x = work.left + std::max(0L, (work.right - work.left - width) / 2);
    y = work.top + std::max(0L, (work.bottom - work.top - height) / 2);
  }
  // kFrameStyle has no WS_VISIBLE, so the window starts hidden.
  HWND frame = CreateWindowExW(0, kFrameClass, widen(options.title).c_str(), kFrameStyle, x, y,
                               width, height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (frame == nullptr) return fail(windowsError("create the window", GetLastError()));
  // Attached once the window exists, so a failed creation leaves nothing to free. The window is
  // hidden until now: no event it would have reported matters to its owner.
  SetWindowLongPtrW(frame, GWLP_USERDATA,
                    reinterpret_cast<LONG_PTR>(new FrameState{events, options.autoFocus}));
  setIcons(frame, options.iconResource);
  return frame;
}

void destroyFrame(HWND frame) {
  // Makes a second call, or a call for a window the user already closed, do nothing.
  if (!IsWindow(frame)) return;
  if (FrameState* state = stateOf(frame)) state->events = nullptr;
  DestroyWindow(frame);
}

void setFrameClientSize(HWND frame, int width, int height) {
  auto style = static_cast<DWORD>(GetWindowLongPtrW(frame, GWL_STYLE));
  // Dropping the sizing frame and the maximise box fixes the size. AdjustWindowRectEx then uses
  // this new style and the real extended style.
  style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  SetWindowLongPtrW(frame, GWL_STYLE, static_cast<LONG_PTR>(style));
  RECT outer{0, 0, width, height};
  AdjustWindowRectEx(&outer, style, FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(frame, GWL_EXSTYLE)));
  // SWP_FRAMECHANGED makes the style change take effect along with the resize.
  SetWindowPos(frame, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

bool postToFrame(HWND frame, std::function<void()> fn) {
  // After a successful post the message owns the function, and frameProc or WM_NCDESTROY frees it.
  // When the post fails it is deleted here.
  auto* queued = new std::function<void()>(std::move(fn));
  if (PostMessageW(frame, kRunMessage, 0, reinterpret_cast<LPARAM>(queued))) return true;
  delete queued;
  return false;
}

}  // namespace mk
