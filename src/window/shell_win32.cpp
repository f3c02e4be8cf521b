// The window shell on Windows: a frame window (frame_win32.cpp) hosting a WebView2 controller.
// The runtime is found at run time (webview2_runtime_win32.cpp), so the launcher starts, and
// falls back to its console, where there is none.
#include "window/shell_win32.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "base/json.hpp"
#include "platform/win32_error.hpp"
#include "window/frame_win32.hpp"
#include "window/webview2_runtime_win32.hpp"

namespace mk {

namespace {

namespace wv = webview2;

// An owning interface pointer.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over a reference the caller owns.
  static ComRef adopt(T* p) {
    // No AddRef here, so the one Release in reset balances the reference the caller handed over;
    // Handler::make relies on this because a new Handler starts at a count of one.
    ComRef r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static ComRef share(T* p) {
    // A null pointer gives an empty ComRef and touches no count.
    if (p != nullptr) p->AddRef();
    return adopt(p);
  }
  // The source is left null, so exactly one ComRef releases the pointer.
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    // The self check keeps a self-move from releasing the object it would then go on holding.
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }

  void reset() {
    // The member is cleared before Release, so the ComRef is empty whatever Release does; reset on
    // an empty ComRef does nothing.
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters; releases what it held.
  T** put() {
    // Releasing first means a filled ComRef passed to a getter cannot leak its old object; the
    // callee writes an owned reference straight into p_, as getCoreWebView2 and getSettings do in
    // open.
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

constexpr GUID kIidUnknown = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// A handler object the runtime calls back: reference counted, and forwarding its one method to a
// function.
template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  static ComRef<Interface> make(std::function<HRESULT(Args...)> fn) {
    // refs_ starts at 1 and the returned ComRef adopts that reference; the runtime takes its own
    // references while it holds the handler, so the function lives until both let go.
    return ComRef<Interface>::adopt(new Handler(std::move(fn)));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Answers for IUnknown and for the one interface implemented; both get the same pointer.
    if (IsEqualGUID(iid, kIidUnknown) || IsEqualGUID(iid, Interface::kIid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The count is atomic so AddRef and Release from other threads stay exact; the object deletes
  // itself at zero, which is why the destructor is private and make creates only on the heap.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // The function's HRESULT is what the runtime sees.
  HRESULT STDMETHODCALLTYPE invoke(Args... args) override { return fn_(args...); }

 private:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  virtual ~Handler() = default;

  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> refs_{1};
};

using EnvironmentCreated = Handler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   HRESULT, wv::ICoreWebView2Environment*>;
using ControllerCreated = Handler<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  HRESULT, wv::ICoreWebView2Controller*>;
using ScriptAdded =
    Handler<wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using MessageReceived = Handler<wv::ICoreWebView2WebMessageReceivedEventHandler, wv::ICoreWebView2*,
                                wv::ICoreWebView2WebMessageReceivedEventArgs*>;

Error hresultError(std::string_view context, HRESULT hr) {
  // The HRESULT's bits are passed as a DWORD so the shared Windows error formatter can describe
  // them.
  return windowsError(context, static_cast<DWORD>(hr));
}

// Defines window[name] in every document: each call posts {id, name, args} to the host and
// returns a promise that the host settles through mkHostCalls.settle.
std::string bindingScript(const std::string& name) {
  std::string quoted;
  // The name is quoted as a JSON string so that no character of it can end the script's literal.
  // Every binding shares one mkHostCalls, created by the first, so ids run across all bindings:
  // the first call of any binding gets 1, the next 2.
  json::appendQuoted(quoted, name);
  return R"((() => {
  const calls = window.mkHostCalls || (window.mkHostCalls = {
    next: 1,
    pending: new Map(),
    settle(id, ok, value) {
      const call = this.pending.get(id);
      if (!call) return;
      this.pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },
  });
  const name = )" +
         quoted + R"(;
  window[name] = (...args) => new Promise((resolve, reject) => {
    const id = calls.next++;
    calls.pending.set(id, {resolve, reject});
    window.chrome.webview.postMessage({id, name, args});
  });
})();)";
}

// Owns the frame and the three web view objects, and is its own FrameEvents receiver, so frame
// messages arrive as the private overrides below on the UI thread.
class WindowShell final : public Shell, private FrameEvents {
 public:
  // COM is initialised on this thread for the shell, which uninitialises it when destroyed.
  WindowShell() = default;

  ~WindowShell() override {
    // alive_ goes first, so a runtime callback firing during teardown sees an expired pointer. The
    // controller is closed before the references drop, and the frame goes after the web view. COM
    // is uninitialised last, pairing with the CoInitializeEx that createShellWith made before
    // constructing the shell.
    alive_.reset();
    if (controller_) controller_->close();
    webView_.reset();
    controller_.reset();
    environment_.reset();
    destroyFrame(frame_);
    CoUninitialize();
  }

  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  Error open(const ShellOptions& options, wv::CreateEnvironmentInternalFn createEnvironment,
             wv::RuntimeKind kind);

  void setFixedSize(int width, int height) override { setFrameClientSize(frame_, width, height); }

  void bind(const std::string& name, HostFunction fn) override {
    bindings_[name] = std::move(fn);
    // The count is raised before registering; the completion, or a failed call, lowers it, and
    // loadHtml waits for zero. The completion's HRESULT is ignored, so a failed registration never
    // holds back the page. Binding an existing name replaces the function and registers another
    // script.
    ++scriptsPending_;
    std::weak_ptr<int> alive = alive_;
    auto done = ScriptAdded::make([this, alive](HRESULT, LPCWSTR) {
      if (!alive.expired()) scriptAdded();
      return S_OK;
    });
    HRESULT hr = webView_->addScriptToExecuteOnDocumentCreated(widen(bindingScript(name)).c_str(),
                                                               done.get());
    if (FAILED(hr)) scriptAdded();
  }

  void loadHtml(const std::string& html) override {
    // A document loaded while a binding script is still being registered could miss it.
    pendingHtml_ = widen(html);
    // Otherwise scriptAdded navigates after the last registration; a second loadHtml before then
    // replaces the first, so only the newest page loads.
    if (scriptsPending_ == 0) navigate();
  }

  void run() override {
    MSG msg;
    // GetMessageW returns 0 on WM_QUIT and -1 on error, and both end the loop, so terminate or the
    // frame's destruction returns from run.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  // UiQueue::post reaches the UI thread through this.
  void dispatch(std::function<void()> fn) override { postToFrame(frame_, std::move(fn)); }

  void evaluate(const std::string& script) override {
    // No completion handler is given, so the script's result and errors are not seen.
    webView_->executeScript(widen(script).c_str(), nullptr);
  }

  void terminate() override { PostQuitMessage(0); }

  void minimize() override { ShowWindow(frame_, SW_MINIMIZE); }

  void present() override {
    // A minimized window is restored first, so bringing it forward does not leave it as an icon.
    if (IsIconic(frame_)) ShowWindow(frame_, SW_RESTORE);
    SetForegroundWindow(frame_);
  }

  void* nativeHandle() const override { return frame_; }

 private:
  void activated() override {
    // Calls before the controller exists do nothing; open creates the controller before it shows
    // the frame.
    if (controller_) controller_->moveFocus(wv::MoveFocusReason::Programmatic);
  }
  void resized(int width, int height) override {
    // Sizes reported before the controller exists are covered by the putBounds in open.
    if (controller_) controller_->putBounds(RECT{0, 0, width, height});
  }
  void moved() override {
    if (controller_) controller_->notifyParentWindowPositionChanged();
  }
  void destroyed() override {
    // Lets open's wait loop tell a quit caused by this window closing from one meant for the
    // caller's loop.
    frameGone_ = true;
    PostQuitMessage(0);
  }

  void scriptAdded() {
    // Navigates only after the last pending registration, and only if loadHtml stored a page.
    if (--scriptsPending_ == 0 && pendingHtml_) navigate();
  }

  void navigate() {
    // The optional is cleared so that a later scriptAdded reaching zero does not load the same
    // page again.
    std::wstring html = std::move(*pendingHtml_);
    pendingHtml_.reset();
    webView_->navigateToString(html.c_str());
  }

  void received(wv::ICoreWebView2WebMessageReceivedEventArgs* args);

  // Set while the shell is created, constant afterwards.
  HWND frame_ = nullptr;
  ComRef<wv::ICoreWebView2Environment> environment_;
  ComRef<wv::ICoreWebView2Controller> controller_;
  ComRef<wv::ICoreWebView2> webView_;

  // UI thread only.
  // Expires with the shell; callbacks the runtime still holds check it before touching this.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  bool frameGone_ = false;
  // std::less<> lets received look up by a string_view without building a std::string.
  std::map<std::string, HostFunction, std::less<>> bindings_;
  // Registrations requested and not yet completed.
  int scriptsPending_ = 0;
  // The page waiting for registrations; empty once navigated.
  std::optional<std::wstring> pendingHtml_;
};

Error WindowShell::open(const ShellOptions& options,
                        wv::CreateEnvironmentInternalFn createEnvironment, wv::RuntimeKind kind) {
  // The frame reports to this shell and is shown only at the end of open, once the web view
  // exists.
  auto frame = createFrame(options, this);
  if (!frame) return frame.error();
  frame_ = *frame;

  // An empty folder leaves the choice to the runtime; otherwise the folder is created first, and a
  // failure stops open before the runtime starts.
  if (!options.userDataFolder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.userDataFolder, ec);
    if (ec) return Error::system("create the web view's data folder", ec, true);
  }

  // The runtime answers through the message loop; the state outlives this call in case it
  // answers after we gave up, and a controller that arrives then is closed at once.
  struct Creation {
    bool done = false;
    HRESULT status = E_PENDING;
    ComRef<wv::ICoreWebView2Environment> environment;
    ComRef<wv::ICoreWebView2Controller> controller;
  };
  // Shared with both callbacks, so a late answer writes into this block, not into a finished stack
  // frame; once the wait loop sets done, the callbacks do nothing more.
  auto creation = std::make_shared<Creation>();
  HWND parent = frame_;
  auto environmentCreated = EnvironmentCreated::make(
      [creation, parent](HRESULT hr, wv::ICoreWebView2Environment* environment) -> HRESULT {
        if (creation->done) return S_OK;
        // A failure, a null environment or a frame destroyed meanwhile ends creation; a success
        // code with no environment is recorded as E_FAIL, so the status test after the loop still
        // fails.
        if (FAILED(hr) || environment == nullptr || !IsWindow(parent)) {
          creation->status = FAILED(hr) ? hr : E_FAIL;
          creation->done = true;
          return S_OK;
        }
        // share adds a reference because the argument stays the runtime's.
        creation->environment = ComRef<wv::ICoreWebView2Environment>::share(environment);
        auto controllerCreated = ControllerCreated::make(
            [creation](HRESULT hr, wv::ICoreWebView2Controller* controller) -> HRESULT {
              if (creation->done) {
                // A controller arriving after open gave up is closed at once, so no web view stays
                // attached to the abandoned frame.
                if (controller != nullptr) controller->close();
                return S_OK;
              }
              // A success with no controller becomes E_FAIL; a failure keeps the runtime's code.
              creation->status = SUCCEEDED(hr) && controller == nullptr ? E_FAIL : hr;
              creation->controller = ComRef<wv::ICoreWebView2Controller>::share(controller);
              creation->done = true;
              return S_OK;
            });
        hr = environment->createCoreWebView2Controller(parent, controllerCreated.get());
        // A request refused outright gets no answer, so creation ends here with that code.
        if (FAILED(hr)) {
          creation->status = hr;
          creation->done = true;
        }
        return S_OK;
      });
  std::wstring folder = options.userDataFolder.wstring();
  HRESULT hr = createEnvironment(true, kind, folder.empty() ? nullptr : folder.c_str(), nullptr,
                                 environmentCreated.get());
  // After a refusal no callback is coming, so there is nothing to wait for.
  if (FAILED(hr)) return hresultError("create the web view environment", hr);

  // A runtime that never answers must not keep the launcher hidden for ever.
  const auto deadline = std::chrono::steady_clock::now() + options.createTimeout;
  // The runtime answers through this thread's messages, so they are pumped until a callback sets
  // done. Between rounds the thread sleeps in MsgWaitForMultipleObjectsEx until input arrives or
  // the time left runs out.
  while (!creation->done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Setting done turns later callbacks into no-ops. A createTimeout of 30000 ms prints as "30
      // s" through {:g}.
      creation->done = true;
      return Error::make(fmt::format("the web view did not answer within {:g} s",
                                     static_cast<double>(options.createTimeout.count()) / 1000));
    }
    // MWMO_INPUTAVAILABLE also wakes for input already queued, so messages left unread are not
    // slept over.
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG msg;
    // Stops as soon as done is set, leaving later messages for run.
    while (!creation->done && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        creation->done = true;
        // A quit request that is not our own window closing belongs to the caller's loop.
        if (!frameGone_) PostQuitMessage(static_cast<int>(msg.wParam));
        return Error::make("the window closed before the web view was ready");
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Only a successful creation hands its objects to the shell.
  if (FAILED(creation->status)) return hresultError("create the web view", creation->status);
  environment_ = std::move(creation->environment);
  controller_ = std::move(creation->controller);

  // A success that yields no web view counts as a failure.
  if (HRESULT got = controller_->getCoreWebView2(webView_.put()); FAILED(got) || !webView_) {
    return hresultError("get the web view", FAILED(got) ? got : E_POINTER);
  }
  ComRef<wv::ICoreWebView2Settings> settings;
  // Settings are best effort: if they cannot be read, the defaults stay. Devtools and the default
  // context menu follow the one option together.
  if (SUCCEEDED(webView_->getSettings(settings.put())) && settings) {
    settings->putAreDevToolsEnabled(options.devTools ? TRUE : FALSE);
    settings->putAreDefaultContextMenusEnabled(options.devTools ? TRUE : FALSE);
  }
  std::weak_ptr<int> alive = alive_;
  auto onMessage = MessageReceived::make(
      [this, alive](wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
        // As in bind, the weak pointer drops messages that arrive after the shell is destroyed.
        if (!alive.expired() && args != nullptr) received(args);
        return S_OK;
      });
  wv::EventRegistrationToken token{};
  hr = webView_->addWebMessageReceived(onMessage.get(), &token);
  if (FAILED(hr)) return hresultError("listen to the page's messages", hr);

  RECT client;
  GetClientRect(frame_, &client);
  // Bounds come from the client area now, since resizes before this point found no controller.
  controller_->putBounds(client);
  // Activation focuses the web view (WM_ACTIVATE), now that it exists.
  ShowWindow(frame_, SW_SHOW);
  UpdateWindow(frame_);
  return Error();
}

void WindowShell::received(wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  // The runtime allocates the text with the COM task allocator, so it is freed with CoTaskMemFree
  // once copied.
  if (FAILED(args->getWebMessageAsJson(&raw)) || raw == nullptr) return;
  std::string text = narrow(raw);
  CoTaskMemFree(raw);

  // Messages come from our binding script; anything else is not a call and gets no answer.
  rapidjson::Document doc;
  // Anything but an object with an integer id and a string name is dropped without a reply.
  if (json::parse(doc, text) || !doc.IsObject()) return;
  auto id = doc.FindMember("id");
  auto name = doc.FindMember("name");
  if (id == doc.MemberEnd() || !id->value.IsInt64() || name == doc.MemberEnd() ||
      !name->value.IsString()) {
    return;
  }
  // A missing or non-array args becomes "[]"; otherwise it is written out again compactly, so the
  // host function always receives JSON array text.
  std::string argsJson = "[]";
  if (auto found = doc.FindMember("args"); found != doc.MemberEnd() && found->value.IsArray()) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
    found->value.Accept(writer);
    argsJson.assign(buf.GetString(), buf.GetSize());
  }

  std::string_view fnName(name->value.GetString(), name->value.GetStringLength());
  Result<std::string> result = fail(Error::make("no host function " + std::string(fnName)));
  // An unknown name is answered with a rejection, so the page's promise still settles.
  if (auto fn = bindings_.find(fnName); fn != bindings_.end()) result = fn->second(argsJson);

  // The reply settles the same id. A successful result is inserted as raw JSON, with an empty
  // result standing for null, while an error's text is quoted: id 3 returning "[1]" gives
  // window.mkHostCalls.settle(3, true, [1]);.
  std::string script = "window.mkHostCalls.settle(" + std::to_string(id->value.GetInt64());
  if (result) {
    script += ", true, ";
    script += result->empty() ? "null" : *result;
  } else {
    script += ", false, ";
    json::appendQuoted(script, result.error().text());
  }
  script += ");";
  webView_->executeScript(widen(script).c_str(), nullptr);
}

}  // namespace

Result<std::unique_ptr<Shell>> createShellWith(const ShellOptions& options,
                                               wv::CreateEnvironmentInternalFn createEnvironment,
                                               wv::RuntimeKind kind) {
  // The web view lives in a single-threaded apartment on the UI thread.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // COM must be up before the shell exists, because its destructor uninitialises it; if open
  // fails, the unique_ptr destroys the shell, which closes what was made.
  if (FAILED(hr)) return fail(hresultError("initialise COM on the window's thread", hr));
  auto shell = std::make_unique<WindowShell>();
  if (Error err = shell->open(options, createEnvironment, kind)) return fail(err);
  return std::unique_ptr<Shell>(std::move(shell));
}

Result<std::unique_ptr<Shell>> createShell(const ShellOptions& options) {
  // Both the runtime search and the export load can fail before any COM or window setup.
  auto runtime = wv::findRuntime(wv::RuntimeSearch::fromEnvironment());
  if (!runtime) return fail(runtime.error());
  auto create = wv::loadRuntime(*runtime);
  if (!create) return fail(create.error());
  ShellOptions scaled = options;
  // End-to-end tests shorten every wait of the launcher through this variable; a player's run
  // never sets it.
  if (const char* scale = std::getenv("MORVANE_LAUNCHER_WAIT_SCALE");
      scale != nullptr && std::atof(scale) > 0) {
    // A positive scale multiplies the creation timeout: 0.5 turns 30000 ms into 15000 ms. Text
    // atof cannot read gives 0 and is ignored.
    scaled.createTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(
        static_cast<double>(options.createTimeout.count()) * std::atof(scale)));
  }
  return createShellWith(scaled, *create, runtime->kind);
}

std::string webViewVersion() {
  auto runtime = wv::findRuntime(wv::RuntimeSearch::fromEnvironment());
  // An empty string when no runtime is found.
  return runtime ? runtime->versionText() : "";
}

}  // namespace mk
