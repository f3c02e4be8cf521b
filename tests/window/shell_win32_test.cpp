// The Windows shell under Wine, which has no WebView2: a stand-in runtime answers through the
// message loop as the real one does, and records what the shell asks of it.
#include "window/shell_win32.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_error.hpp"
#include "support/messages_win32.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

namespace wv = webview2;

// Runs fn from the message loop, later, as the runtime's answers arrive.
void later(std::function<void()> fn) {
  // Shared by every call and keyed by the id SetTimer returns. With no window, each SetTimer call
  // makes a new timer with a fresh id.
  static std::map<UINT_PTR, std::function<void()>> queued;
  // A zero timeout does not run the callback inside SetTimer. It runs only when this thread's loop
  // dispatches the timer's WM_TIMER, and that is what makes the answers arrive later. The lambda
  // captures nothing, so it converts to a TIMERPROC.
  UINT_PTR id = SetTimer(nullptr, 0, 0, [](HWND, UINT, UINT_PTR id, DWORD) {
    // Killing the timer first makes each queued function run once, not on every tick.
    KillTimer(nullptr, id);
    // The entry is moved out and erased before fn runs. A function that queues more work through
    // later therefore changes the map only after its own entry is gone.
    auto fn = std::move(queued[id]);
    queued.erase(id);
    fn();
  });
  // Storing after SetTimer returns is enough, because the callback can only run once this same
  // thread pumps messages again.
  queued[id] = std::move(fn);
}

// The stand-ins live on the test's stack: reference counts are not theirs to act on.
template <class Interface>
class Fake : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are fixed and Release never deletes. Each fake therefore lives exactly as long as
  // the test scope holding it, whatever references the shell takes or drops.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

struct FakeSettings final : Fake<wv::ICoreWebView2Settings> {
  HRESULT STDMETHODCALLTYPE putAreDevToolsEnabled(BOOL on) override {
    devTools = on;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE putAreDefaultContextMenusEnabled(BOOL on) override {
    contextMenus = on;
    return S_OK;
  }
  // -1 marks a setting never written, distinct from FALSE (0) and TRUE (1), so a test can tell
  // "turned off" from "never set".
  int devTools = -1;
  int contextMenus = -1;
};

struct FakeMessage final : Fake<wv::ICoreWebView2WebMessageReceivedEventArgs> {
  explicit FakeMessage(std::wstring json) : json(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE getWebMessageAsJson(LPWSTR* out) override {
    // The size counts the terminator: L"[1]" has 3 characters, so 4 wide characters are copied.
    // The buffer comes from the COM task allocator, as COM out-strings do, so it is freed with
    // CoTaskMemFree.
    std::size_t bytes = (json.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    std::memcpy(*out, json.c_str(), bytes);
    return S_OK;
  }
  std::wstring json;
};

struct FakeWebView final : Fake<wv::ICoreWebView2> {
  HRESULT STDMETHODCALLTYPE getSettings(wv::ICoreWebView2Settings** out) override {
    *out = &settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE navigateToString(LPCWSTR html) override {
    documents.push_back(narrow(html));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE addScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    documentScripts.push_back(narrow(script));
    handler->AddRef();
    // The answer comes from the message loop, not from inside the call, so the shell must pump
    // messages to learn that a script was added. The extra reference keeps the handler alive until
    // then, and the Release after invoke balances it.
    later([handler] {
      handler->invoke(S_OK, L"script");
      handler->Release();
    });
    return S_OK;
  }
  // The completion handler is never called; only the script text is recorded, in order.
  HRESULT STDMETHODCALLTYPE
  executeScript(LPCWSTR script, wv::ICoreWebView2ExecuteScriptCompletedHandler*) override {
    executed.push_back(narrow(script));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  addWebMessageReceived(wv::ICoreWebView2WebMessageReceivedEventHandler* handler,
                        wv::EventRegistrationToken* token) override {
    handler->AddRef();
    onMessage = handler;
    token->value = 1;
    return S_OK;
  }
  // The page posts a message.
  void post(const std::string& json) {
    FakeMessage message(widen(json));
    // The handler runs synchronously inside post, so any reply the shell sends through
    // executeScript is already in executed when post returns. It needs addWebMessageReceived to
    // have run first, or onMessage is null.
    onMessage->invoke(this, &message);
  }
  ~FakeWebView() {
    if (onMessage != nullptr) onMessage->Release();
  }

  FakeSettings settings;
  std::vector<std::string> documents, documentScripts, executed;
  wv::ICoreWebView2WebMessageReceivedEventHandler* onMessage = nullptr;
};

struct FakeController final : Fake<wv::ICoreWebView2Controller> {
  HRESULT STDMETHODCALLTYPE putBounds(RECT r) override {
    bounds = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE moveFocus(wv::MoveFocusReason) override {
    ++focused;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE notifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE close() override {
    closed = true;
    return S_OK;
  }
  // Returns the controller's own web view, so the shell's page calls land on
  // runtime.controller.webView.
  HRESULT STDMETHODCALLTYPE getCoreWebView2(wv::ICoreWebView2** out) override {
    *out = &webView;
    return S_OK;
  }
  FakeWebView webView;
  RECT bounds{};
  int focused = 0;
  bool closed = false;
};

// The runtime: how it answers, and what it was given.
struct FakeRuntime final : Fake<wv::ICoreWebView2Environment> {
  HRESULT STDMETHODCALLTYPE createCoreWebView2Controller(
      HWND parent,
      wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    parentWindow = parent;
    handler->AddRef();
    later([this, handler] {
      // On failure the shell gets the error code with a null controller.
      handler->invoke(controllerResult, SUCCEEDED(controllerResult) ? &controller : nullptr);
      handler->Release();
    });
    return S_OK;
  }

  // A static function with the runtime's calling convention, so its address can be passed to
  // createShellWith. It reaches the instance through current, because a plain function pointer
  // carries no object.
  static HRESULT STDAPICALLTYPE
  createEnvironment(bool, wv::RuntimeKind, PCWSTR userDataFolder, IUnknown*,
                    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    FakeRuntime* self = current;
    // A failing createResult is returned synchronously, before anything is recorded or queued.
    if (FAILED(self->createResult)) return self->createResult;
    self->userDataFolder = userDataFolder != nullptr ? userDataFolder : L"";
    // The handler is neither kept nor called, so the shell must give up on its own createTimeout.
    if (self->silent) return S_OK;  // never answers
    handler->AddRef();
    later([self, handler] {
      // On success the runtime passes itself as the environment, so the shell's next call,
      // createCoreWebView2Controller, lands on this same object.
      handler->invoke(self->environmentResult, SUCCEEDED(self->environmentResult) ? self : nullptr);
      handler->Release();
    });
    return S_OK;
  }

  // Each test makes one FakeRuntime at a time, before createShellWith, since createEnvironment
  // reads current.
  FakeRuntime() { current = this; }
  ~FakeRuntime() { current = nullptr; }

  HRESULT createResult = S_OK;
  HRESULT environmentResult = S_OK;
  HRESULT controllerResult = S_OK;
  bool silent = false;
  FakeController controller;
  std::wstring userDataFolder;
  HWND parentWindow = nullptr;
  static inline FakeRuntime* current = nullptr;
};

// Runs the shell's loop; false when it had to be ended from outside after the time limit.
bool runEnds(Shell& shell, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // Taken on the thread that runs the loop, because the guard must post WM_QUIT to this thread's
  // queue, not to its own.
  DWORD uiThread = GetCurrentThreadId();
  std::atomic<bool> ended{false}, stopped{false};
  // The guard polls every 10 ms. If run has not returned by the deadline, it sets stopped and
  // posts WM_QUIT, ending the loop from outside.
  std::thread guard([&] {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      stopped = true;
      PostThreadMessageW(uiThread, WM_QUIT, 0, 0);
    }
  });
  shell.run();
  // Lets the guard leave early: if the loop ends by itself after 50 ms, the guard exits within
  // about 10 ms more rather than after the full limit.
  ended = true;
  guard.join();
  return !stopped;
}

ShellOptions shellOptions(const std::filesystem::path& profile) {
  ShellOptions options;
  options.title = "Morvane: Kelbrin";
  options.width = 640;
  options.height = 400;
  options.userDataFolder = profile;
  return options;
}

TEST(WindowShell, HostsTheWebViewInItsWindowWithTheAskedSettings) {
  for (bool devTools : {false, true}) {
    SCOPED_TRACE(devTools ? "dev tools" : "no dev tools");
    test::TempDir dir;
    // The runtime must exist before createShellWith, since createEnvironment reads
    // FakeRuntime::current.
    FakeRuntime runtime;
    ShellOptions options = shellOptions(dir / "profile");
    options.devTools = devTools;

    // Returns only after the runtime's queued answers have run, so creation pumps the message loop
    // itself. Every value checked below was recorded during that.
    auto shell =
        createShellWith(options, &FakeRuntime::createEnvironment, wv::RuntimeKind::Installed);
    ASSERT_TRUE(shell) << shell.error().text();

    auto frame = static_cast<HWND>((*shell)->nativeHandle());
    EXPECT_EQ(runtime.parentWindow, frame);
    EXPECT_TRUE(IsWindowVisible(frame));
    EXPECT_EQ(std::filesystem::path(runtime.userDataFolder), dir / "profile");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "profile"));
    const RECT& bounds = runtime.controller.bounds;
    EXPECT_EQ(bounds.right - bounds.left, 640);
    EXPECT_EQ(bounds.bottom - bounds.top, 400);
    EXPECT_EQ(runtime.controller.webView.settings.devTools, devTools ? TRUE : FALSE);
    // Context menus follow the devTools option as well: both are on or both are off.
    EXPECT_EQ(runtime.controller.webView.settings.contextMenus, devTools ? TRUE : FALSE);

    (*shell)->setFixedSize(700, 420);
    // setFixedSize resizes the view at once, with no messages pumped.
    EXPECT_EQ(bounds.right - bounds.left, 700);
    EXPECT_EQ(bounds.bottom - bounds.top, 420);

    // Destroying the shell held in the result closes the controller and destroys the frame.
    shell->reset();
    EXPECT_TRUE(runtime.controller.closed);
    EXPECT_FALSE(IsWindow(frame));
  }
}

TEST(WindowShell, FailsAndLeavesNoWindowWhenTheRuntimeFails) {
  // One case per stage: the runtime refuses at once, the environment answer fails, the controller
  // answer fails, or nothing ever answers.
  struct Case {
    const char* name;
    HRESULT create, environment, controller;
    bool silent;
  } cases[] = {
      {"runtime refuses", E_FAIL, S_OK, S_OK, false},
      {"environment fails", S_OK, E_ACCESSDENIED, S_OK, false},
      {"controller fails", S_OK, S_OK, E_OUTOFMEMORY, false},
      {"never answers", S_OK, S_OK, S_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    FakeRuntime runtime;
    runtime.createResult = c.create;
    runtime.environmentResult = c.environment;
    runtime.controllerResult = c.controller;
    runtime.silent = c.silent;
    ShellOptions options = shellOptions(dir / "profile");
    // 300 ms keeps the silent case short; the expected message writes it as 0.3 s.
    options.createTimeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto shell =
        createShellWith(options, &FakeRuntime::createEnvironment, wv::RuntimeKind::Installed);
    EXPECT_FALSE(shell);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (c.silent && !shell) {
      EXPECT_EQ(shell.error().text(), "the web view did not answer within 0.3 s");
    }
    // No window with the shell's class and title remains after a failed creation.
    EXPECT_EQ(FindWindowW(L"webview", L"Morvane: Kelbrin"), nullptr);
  }
}

TEST(WindowShell, ActivationFocusesTheWebViewOnlyWithAutoFocus) {
  for (bool autoFocus : {true, false}) {
    SCOPED_TRACE(autoFocus ? "autoFocus" : "no autoFocus");
    test::TempDir dir;
    FakeRuntime runtime;
    ShellOptions options = shellOptions(dir / "profile");
    options.autoFocus = autoFocus;
    auto shell =
        createShellWith(options, &FakeRuntime::createEnvironment, wv::RuntimeKind::Installed);
    ASSERT_TRUE(shell) << shell.error().text();
    // Activating the frame sends its activation messages, and the check follows with no pumping.
    // The shell must therefore move focus while handling them, and only when autoFocus is set.
    SetForegroundWindow(static_cast<HWND>((*shell)->nativeHandle()));
    EXPECT_EQ(runtime.controller.focused > 0, autoFocus);
  }
}

TEST(WindowShell, BoundFunctionsSettleThePagesPromises) {
  test::TempDir dir;
  FakeRuntime runtime;
  auto shell = createShellWith(shellOptions(dir / "profile"), &FakeRuntime::createEnvironment,
                               wv::RuntimeKind::Installed);
  ASSERT_TRUE(shell) << shell.error().text();
  FakeWebView& page = runtime.controller.webView;

  std::vector<std::string> received;
  (*shell)->bind("sum", [&](std::string_view args) -> Result<std::string> {
    received.emplace_back(args);
    // Only the exact text "[2,3]" gives 5, so case 2's reply of 0 shows a call without args is
    // handled too.
    return args == "[2,3]" ? "5" : "0";
  });
  (*shell)->bind("pause", [](std::string_view) -> Result<std::string> {
    return fail(Error::make("can't pause: \"disk\" </script>"));
  });
  (*shell)->bind("quiet", [](std::string_view) -> Result<std::string> { return ""; });
  (*shell)->loadHtml("<p>launcher</p>");
  // loadHtml waits for the added scripts' answers, which come only through the message loop.
  EXPECT_TRUE(page.documents.empty()) << "loaded before the bindings were in place";
  ASSERT_TRUE(test::pumpUntil([&] { return !page.documents.empty(); }));
  EXPECT_EQ(page.documents, std::vector<std::string>{"<p>launcher</p>"});
  EXPECT_EQ(page.documentScripts.size(), 3u);

  struct Case {
    std::string message;
    std::string answer;  // empty: none
  } cases[] = {
      {R"({"id":1,"name":"sum","args":[2,3]})", "window.mkHostCalls.settle(1, true, 5);"},
      {R"({"id":2,"name":"sum"})", "window.mkHostCalls.settle(2, true, 0);"},
      {R"({"id":3,"name":"pause","args":[]})",
       R"(window.mkHostCalls.settle(3, false, "can't pause: \"disk\" \u003c/script\u003e");)"},
      {R"({"id":4,"name":"quiet","args":[]})", "window.mkHostCalls.settle(4, true, null);"},
      {R"({"id":5,"name":"eject","args":[]})",
       R"(window.mkHostCalls.settle(5, false, "no host function eject");)"},
      {R"({"name":"sum","args":[2,3]})", ""},
      {R"("sum")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    page.executed.clear();
    page.post(c.message);
    if (c.answer.empty()) {
      EXPECT_TRUE(page.executed.empty());
    } else {
      EXPECT_EQ(page.executed, std::vector<std::string>{c.answer});
    }
  }
  // Only the two sum calls reached a handler. Case 2's missing args arrived as "[]", and the
  // message without an id called nothing.
  EXPECT_EQ(received, (std::vector<std::string>{"[2,3]", "[]"}));
}

TEST(WindowShell, LoopRunsDispatchedFunctionsAndEndsOnTerminateOrClose) {
  test::TempDir dir;
  FakeRuntime runtime;
  auto shell = createShellWith(shellOptions(dir / "profile"), &FakeRuntime::createEnvironment,
                               wv::RuntimeKind::Installed);
  ASSERT_TRUE(shell) << shell.error().text();
  Shell& s = **shell;
  auto frame = static_cast<HWND>(s.nativeHandle());

  std::thread::id ranOn;
  std::thread worker([&] {
    s.dispatch([&] {
      ranOn = std::this_thread::get_id();
      s.evaluate("render()");
      // Calling terminate inside the dispatched function ends the loop, so runEnds returns before
      // its limit.
      s.terminate();
    });
  });
  EXPECT_TRUE(runEnds(s));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(runtime.controller.webView.executed, std::vector<std::string>{"render()"});

  s.minimize();
  EXPECT_TRUE(IsIconic(frame));
  s.present();
  EXPECT_FALSE(IsIconic(frame));
  EXPECT_EQ(GetForegroundWindow(), frame);

  // The user closes the window: the loop ends, and later dispatches are dropped.
  PostMessageW(frame, WM_CLOSE, 0, 0);
  // The WM_CLOSE posted above is handled once the loop runs again; it ends run and destroys the
  // frame.
  EXPECT_TRUE(runEnds(s));
  EXPECT_FALSE(IsWindow(frame));
  auto token = std::make_shared<int>(0);
  s.dispatch([token] {});
  // The lambda held the only other copy of token. A count of 1 right after dispatch shows the
  // shell destroyed the function at once instead of queuing it.
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace mk
