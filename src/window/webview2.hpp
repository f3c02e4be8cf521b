// Our own declarations of the few WebView2 COM interfaces the Windows shell calls; the SDK is not
// part of the build. Only the vtable matters to COM: every interface lists its slots in the
// published order up to the last method we call, unused ones as placeholders (slotN, N counting
// from IUnknown's QueryInterface as 0) that are never called. Methods are named after the
// published ones in our case style.
//
// How the layout was checked: slot order against the ...Vtbl structures of the published
// WebView2.h (Win32 API reference, "webview2.h" header), IIDs against the MIDL_INTERFACE lines of
// the same header. tests/window/webview2_win32_test.cpp calls each declared method through a
// table whose slot N answers N, so a shifted slot fails there rather than in a player's hands.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <unknwn.h>

#include <cstdint>

namespace mk::webview2 {

struct EventRegistrationToken {
  std::int64_t value;
};

enum class MoveFocusReason : int { Programmatic = 0, Next = 1, Previous = 2 };

class ICoreWebView2;
class ICoreWebView2Controller;
class ICoreWebView2Environment;
class ICoreWebView2Settings;
class ICoreWebView2WebMessageReceivedEventArgs;

// Completion and event handlers: implemented by us, called by the runtime on the UI thread.

class ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {
      0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  virtual HRESULT STDMETHODCALLTYPE invoke(HRESULT errorCode,
                                           ICoreWebView2Environment* environment) = 0;  // 3
};

class ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {
      0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  virtual HRESULT STDMETHODCALLTYPE invoke(HRESULT errorCode,
                                           ICoreWebView2Controller* controller) = 0;  // 3
};

class ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {
      0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
  virtual HRESULT STDMETHODCALLTYPE invoke(HRESULT errorCode, LPCWSTR id) = 0;  // 3
};

class ICoreWebView2ExecuteScriptCompletedHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {
      0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
  virtual HRESULT STDMETHODCALLTYPE invoke(HRESULT errorCode, LPCWSTR resultObjectAsJson) = 0;
};

class ICoreWebView2WebMessageReceivedEventHandler : public IUnknown {
 public:
  static constexpr GUID kIid = {
      0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
  virtual HRESULT STDMETHODCALLTYPE invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// Runtime objects.

class ICoreWebView2Environment : public IUnknown {
 public:
  static constexpr GUID kIid = {
      0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
  virtual HRESULT STDMETHODCALLTYPE createCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

class ICoreWebView2Controller : public IUnknown {
 public:
  static constexpr GUID kIid = {
      0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  // get_IsVisible, put_IsVisible, get_Bounds
  virtual HRESULT STDMETHODCALLTYPE slot3() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot4() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot5() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE putBounds(RECT bounds) = 0;  // 6
  // get_ZoomFactor, put_ZoomFactor, add_ZoomFactorChanged, remove_ZoomFactorChanged,
  // SetBoundsAndZoomFactor
  virtual HRESULT STDMETHODCALLTYPE slot7() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot8() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot9() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot10() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot11() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE moveFocus(MoveFocusReason reason) = 0;  // 12
  // add_MoveFocusRequested, remove_MoveFocusRequested, add_GotFocus, remove_GotFocus,
  // add_LostFocus, remove_LostFocus, add_AcceleratorKeyPressed, remove_AcceleratorKeyPressed,
  // get_ParentWindow, put_ParentWindow
  virtual HRESULT STDMETHODCALLTYPE slot13() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot14() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot15() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot16() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot17() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot18() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot19() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot20() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot21() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot22() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE notifyParentWindowPositionChanged() = 0;       // 23
  virtual HRESULT STDMETHODCALLTYPE close() = 0;                                   // 24
  virtual HRESULT STDMETHODCALLTYPE getCoreWebView2(ICoreWebView2** webView) = 0;  // 25
};

class ICoreWebView2Settings : public IUnknown {
 public:
  static constexpr GUID kIid = {
      0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
  // get_IsScriptEnabled, put_IsScriptEnabled, get_IsWebMessageEnabled, put_IsWebMessageEnabled,
  // get_AreDefaultScriptDialogsEnabled, put_AreDefaultScriptDialogsEnabled,
  // get_IsStatusBarEnabled, put_IsStatusBarEnabled, get_AreDevToolsEnabled
  virtual HRESULT STDMETHODCALLTYPE slot3() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot4() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot5() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot6() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot7() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot8() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot9() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot10() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot11() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE putAreDevToolsEnabled(BOOL enabled) = 0;  // 12
  // get_AreDefaultContextMenusEnabled
  virtual HRESULT STDMETHODCALLTYPE slot13() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE putAreDefaultContextMenusEnabled(BOOL enabled) = 0;  // 14
};

class ICoreWebView2WebMessageReceivedEventArgs : public IUnknown {
 public:
  static constexpr GUID kIid = {
      0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
  // get_Source
  virtual HRESULT STDMETHODCALLTYPE slot3() { return E_NOTIMPL; }
  // The message as JSON text; the caller frees it with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE getWebMessageAsJson(LPWSTR* json) = 0;  // 4
};

class ICoreWebView2 : public IUnknown {
 public:
  static constexpr GUID kIid = {
      0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  virtual HRESULT STDMETHODCALLTYPE getSettings(ICoreWebView2Settings** settings) = 0;  // 3
  // get_Source, Navigate
  virtual HRESULT STDMETHODCALLTYPE slot4() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot5() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE navigateToString(LPCWSTR html) = 0;  // 6
  // add_/remove_ NavigationStarting, ContentLoading, SourceChanged, HistoryChanged,
  // NavigationCompleted, FrameNavigationStarting, FrameNavigationCompleted, ScriptDialogOpening,
  // PermissionRequested, ProcessFailed
  virtual HRESULT STDMETHODCALLTYPE slot7() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot8() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot9() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot10() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot11() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot12() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot13() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot14() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot15() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot16() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot17() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot18() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot19() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot20() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot21() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot22() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot23() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot24() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot25() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot26() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE addScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;  // 27
  // RemoveScriptToExecuteOnDocumentCreated
  virtual HRESULT STDMETHODCALLTYPE slot28() { return E_NOTIMPL; }
  // handler may be null when the result is not wanted.
  virtual HRESULT STDMETHODCALLTYPE
  executeScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;  // 29
  // CapturePreview, Reload, PostWebMessageAsJson, PostWebMessageAsString
  virtual HRESULT STDMETHODCALLTYPE slot30() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot31() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot32() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE slot33() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE
  addWebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                        EventRegistrationToken* token) = 0;  // 34
};

// How the runtime was found; the runtime's environment export is told which.
enum class RuntimeKind : int {
  Installed = 0,     // registered by its updater (EdgeUpdate)
  FixedVersion = 1,  // a runtime folder named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
};

// The environment-creation export of the runtime's EmbeddedBrowserWebView.dll, found by the name
// CreateWebViewEnvironmentWithOptionsInternal. checkRunningInstance lets the runtime join a
// browser process already running for the same data folder. environmentOptions may be null.
// The handler is called through the creating thread's message loop.
using CreateEnvironmentInternalFn =
    HRESULT(STDAPICALLTYPE*)(bool checkRunningInstance, RuntimeKind kind, PCWSTR userDataFolder,
                             IUnknown* environmentOptions,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
inline constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace mk::webview2
