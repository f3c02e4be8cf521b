// The WebKitGTK shell in a real window. Needs a display: scripts/test runs it under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "window/page.hpp"
#include "window/shell.hpp"

namespace mk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set in a child run of this binary (see expectChildPasses).
constexpr char kChildMarker[] = "MK_WINDOW_TEST_CHILD";

// Turns the main context until pred holds; false when it still does not after the limit.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  // The deadline is measured on the steady clock, so changes to the wall clock do not shorten or
  // stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A ticking source, so a blocking iteration still comes back to look at pred.
  const guint tick = g_timeout_add(
      10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  // The predicate is checked before the first iteration, so a condition that already holds returns
  // without turning the loop at all.
  bool held = pred();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    // A blocking iteration waits until some source is ready; the 10 ms tick guarantees it comes
    // back at least that often to check the deadline.
    g_main_context_iteration(nullptr, true);
    held = pred();
  }
  // The tick repeats forever (G_SOURCE_CONTINUE), so it must be removed here or it would keep
  // waking the context after this call.
  g_source_remove(tick);
  return held;
}

// Runs the shell's loop; false when it had to be ended from outside after the limit.
bool runWithin(Shell& shell, std::chrono::milliseconds limit = 10s) {
  // The guard is on this stack frame and the timer holds its address; it sets fired and terminates
  // the shell when the limit passes.
  struct Guard {
    Shell* shell;
    bool fired = false;
  } guard{&shell};
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer data) {
        auto* g = static_cast<Guard*>(data);
        g->fired = true;
        g->shell->terminate();
        return gboolean(G_SOURCE_REMOVE);
      },
      &guard);
  shell.run();
  // A timer that fired has already removed itself; one that did not is removed so it cannot fire
  // later with a dangling guard.
  if (!guard.fired) g_source_remove(timer);
  return !guard.fired;
}

WebKitWebView* webView(Shell& shell) {
  // The web view is the GtkBin child of the shell's native window.
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(shell.nativeHandle())));
}

std::string htmlWithScript(const std::string& script) {
  // The script is inserted as is, so callers pass only code that cannot close the script element
  // early.
  return "<!doctype html><html><body><script>" + script + "</script></body></html>";
}

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty version means no display was found; each test stops here with a hint instead of
    // failing inside createShell.
    ASSERT_FALSE(webViewVersion().empty())
        << "no display: run under xvfb-run -a tests/window/gtk/session";
  }

  // Every shell gets its profile under the test's temporary folder and defaults to 400×300.
  ShellOptions options(int width = 400, int height = 300) const {
    ShellOptions o;
    o.userDataFolder = dir_ / "profile";
    o.title = "Window test";
    o.width = width;
    o.height = height;
    return o;
  }

  std::unique_ptr<Shell> make(const ShellOptions& o) {
    auto shell = createShell(o);
    EXPECT_TRUE(shell.has_value()) << shell.error().text();
    // A failed creation is recorded as a non-fatal failure with its text and yields null, so the
    // caller's ASSERT_TRUE stops the test.
    return shell ? std::move(*shell) : nullptr;
  }

  // Binds report(...): keeps the JSON of its arguments and ends the loop.
  void bindReport(Shell& shell) {
    // Each call overwrites reported_ and ends the loop; onUiThread_ is only ever ANDed, so one
    // call off the UI thread leaves it false.
    shell.bind("report", [this, &shell](std::string_view args) -> Result<std::string> {
      reported_ = std::string(args);
      onUiThread_ = onUiThread_ && std::this_thread::get_id() == ui_;
      shell.terminate();
      return "null";
    });
  }

  test::TempDir dir_;
  // Taken at construction on the test's own thread, which is the one that runs the shell's loop.
  const std::thread::id ui_ = std::this_thread::get_id();
  std::string reported_;
  bool onUiThread_ = true;  // every host function ran on the UI thread
};

TEST_F(GtkShellTest, WebViewVersionIsTheRuntimes) {
  const std::string want = std::to_string(webkit_get_major_version()) + "." +
                           std::to_string(webkit_get_minor_version()) + "." +
                           std::to_string(webkit_get_micro_version());
  EXPECT_EQ(webViewVersion(), want);
  // A second call gives the same text as the first.
  EXPECT_EQ(webViewVersion(), want);
}

// GTK is set up once per process, so cases that need another display or a first set-up run in a
// child: this binary again, with one test and a changed environment.
bool inChild() { return std::getenv(kChildMarker) != nullptr; }

// Runs this same binary again through popen with one gtest filter, the given env changes and the
// child marker; the output is collected so a failing child shows its log in the message.
void expectChildPasses(const std::string& test, const std::string& envChanges) {
  // The running binary is found through /proc/self/exe, so the child is this exact file whatever
  // the working directory.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string command = "env " + envChanges + " " + kChildMarker + "=1 '" + self.string() +
                              "' --gtest_filter=" + test + " 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buf[4096];
  // Reads until fread returns 0, which is end of file or a read error.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) output.append(buf, n);
  const int status = ::pclose(child);
  // The child passes only when it exited normally with status 0; death by a signal counts as
  // failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

TEST(GtkShellChild, NoDisplayMeansNoVersionNoWindowAndNoSideEffect) {
  // In the parent this test only starts the child with every display variable removed.
  if (!inChild()) {
    // A locale in the environment, to see that looking for a display does not adopt it.
    return expectChildPasses("GtkShellChild.NoDisplay*",
                             "-u DISPLAY -u WAYLAND_DISPLAY -u GDK_BACKEND LC_ALL=C.UTF-8");
  }
  test::TempDir dir;
  EXPECT_EQ(webViewVersion(), "");
  EXPECT_EQ(webViewVersion(), "");
  // The program starts in the "C" locale; had the display lookup adopted the environment, this
  // would read C.UTF-8.
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  ShellOptions o;
  o.userDataFolder = dir / "profile";
  o.width = 100;
  o.height = 100;
  auto shell = createShell(o);
  ASSERT_FALSE(shell.has_value());
  EXPECT_EQ(shell.error().text(), "no display to open the window on");
  // The failure comes before anything is written: no profile folder was created.
  EXPECT_FALSE(fs::exists(o.userDataFolder));
}

TEST(GtkShellChild, SizesAreInPhysicalPixels) {
  // In the child, GDK_SCALE=2 makes one logical pixel two physical ones.
  if (!inChild()) return expectChildPasses("GtkShellChild.Sizes*", "GDK_SCALE=2");
  test::TempDir dir;
  ShellOptions o;
  o.userDataFolder = dir / "profile";
  o.width = 800;
  o.height = 600;
  auto shell = createShell(o);
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  GtkWidget* view = gtk_bin_get_child(GTK_BIN((*shell)->nativeHandle()));
  // Sizes are given in physical pixels, so at scale 2 the view's logical allocation is half:
  // 800×600 gives 400×300 and 640×360 gives 320×180.
  for (auto [width, height] : {std::pair{800, 600}, std::pair{640, 360}}) {
    (*shell)->setFixedSize(width, height);
    GtkAllocation got{};
    EXPECT_TRUE(waitFor([&] {
      gtk_widget_get_allocation(view, &got);
      return got.width * 2 == width && got.height * 2 == height;
    })) << "asked "
        << width << "x" << height << " at scale 2, got " << got.width << "x" << got.height;
  }
}

TEST_F(GtkShellTest, WindowFollowsTheOptions) {
  struct Case {
    bool devTools;
    gboolean menuHandled;  // the default context menu suppressed
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devTools ? "devTools" : "no devTools");
    ShellOptions o = options();
    o.devTools = c.devTools;
    // Separate profiles, a/profile and b/profile, so each case creates and checks its own parent
    // folder.
    o.userDataFolder = dir_ / (c.devTools ? "a" : "b") / "profile";
    auto shell = make(o);
    ASSERT_TRUE(shell);
    auto* window = static_cast<GtkWindow*>(shell->nativeHandle());
    WebKitWebView* view = webView(*shell);
    EXPECT_STREQ(gtk_window_get_title(window), "Window test");
    // The window has an icon exactly when web/icon.png is embedded.
    EXPECT_EQ(gtk_window_get_icon(window) != nullptr, embeddedFile("web/icon.png").has_value());

    EXPECT_EQ(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)),
              c.devTools);
    WebKitContextMenu* menu = webkit_context_menu_new();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    gboolean handled = false;
    // Emits context-menu as a right click would; handled comes back true when a handler stopped
    // WebKit's default menu.
    g_signal_emit_by_name(view, "context-menu", menu, event, nullptr, &handled);
    gdk_event_free(event);
    g_object_unref(menu);
    EXPECT_EQ(handled, c.menuHandled);

    // The profile is private to the user, parents included, and WebKit keeps its data there.
    for (fs::path p = o.userDataFolder; p != dir_.path(); p = p.parent_path()) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
    for (const char* dir : {webkit_website_data_manager_get_base_data_directory(data),
                            webkit_website_data_manager_get_base_cache_directory(data)}) {
      ASSERT_NE(dir, nullptr);
      // WebKit's data and cache folders sit directly inside the profile and already exist.
      EXPECT_EQ(fs::path(dir).parent_path(), o.userDataFolder);
      EXPECT_TRUE(fs::is_directory(dir)) << dir;
    }
  }
}

TEST_F(GtkShellTest, BoundFunctionsGetJsonArgumentsAndResolveToTheirResult) {
  struct Case {
    std::string returned;  // by the host function
    // For example, " { \"b\" : [1, 2.5, -3e2] } " comes back compacted as {"b":[1,2.5,-300]}, and
    // strings holding script tags, quotes or U+2028 arrive as data, unchanged.
    std::string seen;      // by the page, as JSON.stringify writes it back
  } cases[] = {
      {"null", "null"},
      {" { \"b\" : [1, 2.5, -3e2] } ", R"({"b":[1,2.5,-300]})"},
      {R"("</script><script>report('injected')</script>")",
       R"("</script><script>report('injected')</script>")"},
      {R"("\"); report(\"injected\"); (\"")", R"("\"); report(\"injected\"); (\"")"},
      {R"("back\\slash \u2028 line \n end")", "\"back\\\\slash \xe2\x80\xa8 line \\n end\""},
      {"\"\xc3\xa9 \xf0\x9d\x84\x9e\"", "\"\xc3\xa9 \xf0\x9d\x84\x9e\""},
  };
  auto shell = make(options());
  ASSERT_TRUE(shell);
  std::string echoed;
  // The host receives the JSON array of the page's arguments.
  shell->bind("echo", [&](std::string_view args) -> Result<std::string> {
    echoed = std::string(args);
    return "null";
  });
  shell->bind("value", [&](std::string_view args) -> Result<std::string> {
    onUiThread_ = onUiThread_ && std::this_thread::get_id() == ui_;
    // The page calls value(i), so args is like "[3]": substr(1) drops the bracket and stoul stops
    // at "]", giving 3.
    const std::size_t i = std::stoul(std::string(args.substr(1)));
    return i < std::size(cases) ? cases[i].returned : "null";
  });
  bindReport(*shell);
  shell->loadHtml(htmlWithScript(R"js(
    (async () => {
      await echo(1, "two", { three: [3] }, null, undefined, "\"); report(\"injected");
      const seen = [];
      for (let i = 0; i < )js" + std::to_string(std::size(cases)) +
                                 R"js(; i++) {
        seen.push(await value(i));
      }
      report(...seen);
    })();
  )js"));
  ASSERT_TRUE(runWithin(*shell));

  // undefined becomes null in the array, as JSON.stringify writes it, and the quote-breaking
  // string stays a single argument.
  EXPECT_EQ(echoed, R"([1,"two",{"three":[3]},null,null,"\"); report(\"injected"])");
  std::string want = "[";
  // The comma goes before every entry but the first, since after the first entry want is longer
  // than "[".
  for (const auto& c : cases) want += (want.size() > 1 ? "," : "") + c.seen;
  EXPECT_EQ(reported_, want + "]");
  EXPECT_TRUE(onUiThread_);
}

TEST_F(GtkShellTest, HostErrorsRejectWithTheirText) {
  const std::string texts[] = {
      "wrong download password",
      "quote \" backslash \\ </script> \xe2\x80\xa8 new\nline",
      "'); report('injected'); ('",
  };
  auto shell = make(options());
  ASSERT_TRUE(shell);
  shell->bind("refuse", [&](std::string_view args) -> Result<std::string> {
    onUiThread_ = onUiThread_ && std::this_thread::get_id() == ui_;
    const std::size_t i = std::stoul(std::string(args.substr(1)));
    // The page receives the error's text itself as the rejection value, not an Error object.
    return fail(Error::make(texts[i]));
  });
  // A reply that is not valid JSON rejects in the page with a SyntaxError.
  shell->bind("notJson", [](std::string_view) -> Result<std::string> { return "{oops"; });
  bindReport(*shell);
  shell->loadHtml(htmlWithScript(R"js(
    (async () => {
      const seen = [];
      for (let i = 0; i < )js" + std::to_string(std::size(texts)) +
                                 R"js(; i++) {
        try {
          await refuse(i);
          seen.push("resolved");
        } catch (e) {
          seen.push(e);
        }
      }
      seen.push(await notJson().then(() => "resolved", (e) => e.name));
      report(...seen);
    })();
  )js"));
  ASSERT_TRUE(runWithin(*shell));
  EXPECT_EQ(reported_, R"(["wrong download password",)"
                       R"("quote \" backslash \\ </script> )"
                       "\xe2\x80\xa8"
                       R"( new\nline","'); report('injected'); ('","SyntaxError"])");
  EXPECT_TRUE(onUiThread_);
}

TEST_F(GtkShellTest, LauncherPageLoadsAndTakesTheHostsState) {
  auto shell = make(options(960, 600));
  ASSERT_TRUE(shell);
  std::string readyArgs;
  shell->bind("launcherReady", [&](std::string_view args) -> Result<std::string> {
    readyArgs = std::string(args);
    // Read back once the page has applied the state, which happens when the reply settles.
    shell->dispatch([&] {
      shell->evaluate(R"(report(document.title, document.getElementById("status").textContent))");
    });
    // This reply is the state the page applies: its status line ends up as the text read back.
    return R"({"phase":"checking","status":"Checking for updates"})";
  });
  bindReport(*shell);
  shell->loadHtml(page());
  ASSERT_TRUE(runWithin(*shell));
  // The page asks for its state with no arguments.
  EXPECT_EQ(readyArgs, "[]");
  EXPECT_EQ(reported_, R"(["Morvane: Kelbrin","Checking for updates"])");
}

TEST_F(GtkShellTest, DispatchRunsOnTheUiThreadInOrder) {
  auto shell = make(options());
  ASSERT_TRUE(shell);
  std::vector<int> order;
  bool onUi = true;
  // A worker thread queues the three tasks while the test thread runs the loop.
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) {
      shell->dispatch([&, i] {
        order.push_back(i);
        onUi = onUi && std::this_thread::get_id() == ui_;
        // The last task ends the loop, so run returns only after all three have run.
        if (i == 2) shell->terminate();
      });
    }
  });
  ASSERT_TRUE(runWithin(*shell));
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(onUi);
}

TEST_F(GtkShellTest, DispatchAfterTheLoopOrWithTheShellGoneIsDropped) {
  // The queued lambda captures a copy of the token, so its use count shows whether a shell still
  // holds the task.
  auto token = std::make_shared<int>(0);
  bool ran = false;
  auto queue = [&](Shell& shell) {
    // The thread is joined at once, so the task is queued from another thread but cannot run
    // before the loop turns again.
    std::thread([&] { shell.dispatch([&ran, token] { ran = true; }); }).join();
  };

  auto shell = make(options());
  ASSERT_TRUE(shell);
  shell->dispatch([&] { shell->terminate(); });
  ASSERT_TRUE(runWithin(*shell));
  queue(*shell);
  // After run has returned, dispatch drops the task at once: only the local token remains.
  EXPECT_EQ(token.use_count(), 1) << "kept after the loop ended";

  // Queued while the loop may still run, then the shell goes before it does.
  auto second = make(options());
  ASSERT_TRUE(second);
  queue(*second);
  // The second shell has not run yet, so it still holds the task.
  EXPECT_EQ(token.use_count(), 2);
  second.reset();
  // Destroying the shell releases the queued task without running it.
  EXPECT_EQ(token.use_count(), 1) << "kept after the shell was destroyed";

  // Turns the main context for 200 ms so any leftover source would get its chance to run the task.
  waitFor([] { return false; }, 200ms);
  EXPECT_FALSE(ran);
}

TEST_F(GtkShellTest, RunEndsOnTerminateOrClose) {
  struct Case {
    const char* name;
    std::function<void(Shell&)> beforeRun;
    // Terminating, before the loop or during it, leaves the window shown; closing it hides it.
    bool hidden;  // the window is gone from the screen after run()
  } cases[] = {
      {"terminate from the loop", [](Shell& s) { s.dispatch([&s] { s.terminate(); }); }, false},
      {"terminate before run", [](Shell& s) { s.terminate(); }, false},
      {"window closed",
       [](Shell& s) {
         s.dispatch([&s] { gtk_window_close(static_cast<GtkWindow*>(s.nativeHandle())); });
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = make(options());
    ASSERT_TRUE(shell);
    c.beforeRun(*shell);
    EXPECT_TRUE(runWithin(*shell));
    EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(shell->nativeHandle())), !c.hidden);
  }
}

TEST_F(GtkShellTest, FixedSizeIsTheWebViewsExactAllocation) {
  auto shell = make(options(400, 300));
  ASSERT_TRUE(shell);
  // Content far larger than the window must not stretch it.
  shell->loadHtml("<body style='margin:0'><div style='width:3000px;height:3000px'></div></body>");
  auto* window = static_cast<GtkWindow*>(shell->nativeHandle());
  GtkWidget* view = GTK_WIDGET(webView(*shell));
  struct Size {
    int width, height;
  } sizes[] = {{400, 300}, {960, 600}, {320, 200}};
  for (const auto& want : sizes) {
    // The first size is the one the shell was created with, so the initial allocation is checked
    // without calling setFixedSize.
    if (want.width != 400) shell->setFixedSize(want.width, want.height);
    GtkAllocation got{};
    const bool settled = waitFor([&] {
      gtk_widget_get_allocation(view, &got);
      return got.width == want.width && got.height == want.height;
    });
    EXPECT_TRUE(settled) << "asked " << want.width << "x" << want.height << ", got " << got.width
                         << "x" << got.height;
    // The window stays non-resizable after each change of size.
    EXPECT_FALSE(gtk_window_get_resizable(window));
  }
}

TEST_F(GtkShellTest, MinimizeThenPresentRestores) {
  auto shell = make(options());
  ASSERT_TRUE(shell);
  GtkWidget* window = GTK_WIDGET(shell->nativeHandle());
  auto iconified = [&] {
    GdkWindow* w = gtk_widget_get_window(window);
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  };
  // A window can only be iconified once it is mapped, so minimising waits for that first.
  ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(window); }));
  shell->minimize();
  EXPECT_TRUE(waitFor(iconified)) << "not minimised; without a window manager nothing is";
  shell->present();
  EXPECT_TRUE(waitFor([&] { return !iconified() && gtk_widget_get_mapped(window); }))
      << "still minimised";
}

TEST_F(GtkShellTest, AutoFocusGivesTheWebViewTheKeysOnActivation) {
  for (bool autoFocus : {true, false}) {
    SCOPED_TRACE(autoFocus ? "autoFocus" : "no autoFocus");
    ShellOptions o = options();
    o.autoFocus = autoFocus;
    auto shell = make(o);
    ASSERT_TRUE(shell);
    auto* window = static_cast<GtkWindow*>(shell->nativeHandle());
    GtkWidget* view = GTK_WIDGET(webView(*shell));
    ASSERT_TRUE(waitFor([&] { return gtk_window_is_active(window); }));
    // Focus is cleared so that the view can only get the keys back through the shell's activation
    // handling.
    gtk_window_set_focus(window, nullptr);
    // Another window takes the activation, then ours gets it back.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(waitFor([&] { return !gtk_window_is_active(window); }));
    shell->present();
    EXPECT_TRUE(waitFor([&] { return gtk_window_is_active(window); }));
    // The view has the keys after reactivation only when autoFocus is set.
    EXPECT_EQ(gtk_widget_has_focus(view), autoFocus);
    // The other window is destroyed in each round so the next case starts with only the new shell.
    gtk_widget_destroy(other);
  }
}

}  // namespace
}  // namespace mk
