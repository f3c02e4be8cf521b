// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for the tests under Wine,
// which has no WebView2. It exports the runtime's environment entry and implements the few
// interfaces the launcher calls, through the launcher's own declarations, and answers through
// the message loop as the real runtime does.
//
// Set in the environment of the process that loads it:
//   MK_STANDIN_WEBVIEW      how it behaves: empty or "window" makes a working web view; "refuse"
//                           fails the entry itself; "fail" reports a failed creation through the
//                           completion handler; "silent" never answers.
//   MK_STANDIN_WEBVIEW_LOG  a file that receives one line per call the launcher makes.
//   MK_STANDIN_WEBVIEW_CLOSE  when "1", the first document loaded closes the host window (so an
//                           end-to-end run of the window ends by itself).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "window/webview2.hpp"

namespace {

namespace wv = mk::webview2;

std::wstring variable(const wchar_t* name) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

std::string utf8(std::wstring_view w) {
  if (w.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

void record(const std::string& line) {
  std::wstring path = variable(L"MK_STANDIN_WEBVIEW_LOG");
  if (path.empty()) return;
  if (FILE* f = _wfopen(path.c_str(), L"ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Runs fn from the loading thread's message loop, later, as the runtime's answers arrive. Only
// the UI thread that created the web view calls in, so the queue needs no lock.
void later(std::function<void()> fn) {
  static std::map<UINT_PTR, std::function<void()>> queued;
  UINT_PTR id = SetTimer(nullptr, 0, 0, [](HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    auto found = queued.find(id);
    if (found == queued.end()) return;
    auto fn = std::move(found->second);
    queued.erase(found);
    fn();
  });
  queued[id] = std::move(fn);
}

template <class Interface>
class Object : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    static constexpr GUID kUnknown = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, kUnknown) || IsEqualGUID(iid, Interface::kIid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  virtual ~Object() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

class Settings final : public Object<wv::ICoreWebView2Settings> {
 public:
  HRESULT STDMETHODCALLTYPE putAreDevToolsEnabled(BOOL on) override {
    record("devtools " + std::to_string(on));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE putAreDefaultContextMenusEnabled(BOOL on) override {
    record("context menus " + std::to_string(on));
    return S_OK;
  }
};

class WebView final : public Object<wv::ICoreWebView2> {
 public:
  explicit WebView(HWND parent) : parent_(parent) {}
  ~WebView() override {
    if (onMessage_ != nullptr) onMessage_->Release();
  }
  HRESULT STDMETHODCALLTYPE getSettings(wv::ICoreWebView2Settings** out) override {
    *out = new Settings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE navigateToString(LPCWSTR html) override {
    std::string text = utf8(html);
    std::size_t title = text.find("<title>");
    std::size_t end = text.find("</title>");
    record("navigate " + (title != std::string::npos && end != std::string::npos
                              ? text.substr(title + 7, end - title - 7)
                              : std::to_string(text.size()) + " bytes"));
    if (variable(L"MK_STANDIN_WEBVIEW_CLOSE") == L"1") PostMessageW(parent_, WM_CLOSE, 0, 0);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE addScriptToExecuteOnDocumentCreated(
      LPCWSTR,
      wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    record("document script");
    if (handler != nullptr) {
      handler->AddRef();
      later([handler] {
        handler->invoke(S_OK, L"script");
        handler->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  executeScript(LPCWSTR, wv::ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (handler != nullptr) {
      handler->AddRef();
      later([handler] {
        handler->invoke(S_OK, L"null");
        handler->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  addWebMessageReceived(wv::ICoreWebView2WebMessageReceivedEventHandler* handler,
                        wv::EventRegistrationToken* token) override {
    record("listens to the page");
    if (onMessage_ != nullptr) onMessage_->Release();
    onMessage_ = handler;
    if (handler != nullptr) handler->AddRef();
    token->value = 1;
    return S_OK;
  }

 private:
  HWND parent_;
  wv::ICoreWebView2WebMessageReceivedEventHandler* onMessage_ = nullptr;
};

class Controller final : public Object<wv::ICoreWebView2Controller> {
 public:
  explicit Controller(HWND parent) : webView_(new WebView(parent)) {}
  ~Controller() override { webView_->Release(); }
  HRESULT STDMETHODCALLTYPE putBounds(RECT r) override {
    record("bounds " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE moveFocus(wv::MoveFocusReason) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE notifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE close() override {
    record("closed");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE getCoreWebView2(wv::ICoreWebView2** out) override {
    webView_->AddRef();
    *out = webView_;
    return S_OK;
  }

 private:
  WebView* webView_;
};

class Environment final : public Object<wv::ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE createCoreWebView2Controller(
      HWND parent,
      wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    record(std::string("controller for a ") + (IsWindow(parent) ? "window" : "missing window"));
    handler->AddRef();
    later([handler, parent] {
      auto* controller = new Controller(parent);
      handler->invoke(S_OK, controller);
      controller->Release();
      handler->Release();
    });
    return S_OK;
  }
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, wv::RuntimeKind kind, PCWSTR userDataFolder,
    IUnknown* environmentOptions,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  std::wstring mode = variable(L"MK_STANDIN_WEBVIEW");
  record("environment kind=" + std::to_string(static_cast<int>(kind)) +
         " check=" + std::to_string(checkRunningInstance ? 1 : 0) +
         " options=" + (environmentOptions != nullptr ? "given" : "none") +
         " data=" + (userDataFolder != nullptr ? utf8(userDataFolder) : "(none)") +
         " mode=" + (mode.empty() ? "window" : utf8(mode)));
  if (handler == nullptr) return E_POINTER;
  if (mode == L"refuse") return E_ACCESSDENIED;
  if (mode == L"silent") {
    handler->AddRef();  // held, as a runtime that hangs would
    return S_OK;
  }
  handler->AddRef();
  bool failing = mode == L"fail";
  later([handler, failing] {
    if (failing) {
      handler->invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
    } else {
      auto* environment = new Environment();
      handler->invoke(S_OK, environment);
      environment->Release();
    }
    handler->Release();
  });
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
