// The launcher window's host side with the real page in a real WebKitGTK window. Needs a display:
// scripts/test runs it under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "engine/launcher_fixture.hpp"
#include "platform/process.hpp"
#include "window/bindings.hpp"
#include "window/engine_link.hpp"
#include "window/launcher_window.hpp"
#include "window/page.hpp"
#include "window/shell.hpp"
#include "window/ui_queue.hpp"

namespace mk {
namespace {

namespace fs = std::filesystem;

// Fixture that builds a launcher, links it to the engine with the system clock and processes,
// opens a real shell and puts a LauncherWindow on it, so the page runs against the real host
// functions.
class LauncherWindowGtk : public test::LauncherTest {
 protected:
  void SetUp() override {
    // An empty version is how the shell reports that no display was found, so the test stops here
    // with a hint instead of failing later inside createShell.
    ASSERT_FALSE(webViewVersion().empty())
        << "no display: run under xvfb-run -a tests/window/gtk/session";
    l_ = make();
    ASSERT_TRUE(l_);
    link_ = linkLauncher(*l_, systemClock(), systemProcesses());
    ShellOptions o;
    o.userDataFolder = dir / "profile";
    o.title = "Morvane: Kelbrin";
    o.width = 1100;
    o.height = 660;
    auto shell = createShell(o);
    ASSERT_TRUE(shell) << shell.error().text();
    shell_ = std::move(*shell);
    // The UI queue is tied to the shell before the window is built on it, so the window's
    // publications have somewhere to go.
    ui_.attach(*shell_);
    window_ = std::make_unique<LauncherWindow>(*link_, ui_, pause_, "");
    // The link and the window refer to each other: the window is made from the link, and only then
    // is the link attached to the window.
    link_->attach(*window_, pause_);
    bindHostFunctions(*shell_, *window_);
  }
  // Detaching the queue before the members are destroyed means later publications go nowhere
  // instead of reaching a shell that is being torn down.
  void TearDown() override { ui_.detach(); }

  // Runs script in the page once it has loaded.
  void runOnLoad(std::string script) {
    script_ = std::move(script);
    // The web view is the window's only child; acting on its load-changed signal runs the script
    // after the page has finished loading, when the page's functions exist.
    g_signal_connect(gtk_bin_get_child(GTK_BIN(shell_->nativeHandle())), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* t = static_cast<LauncherWindowGtk*>(self);
                       // The lambda captures nothing so that + can turn it into a plain function
                       // pointer, which is why the script is kept in a member and reached through
                       // self.
                       if (event == WEBKIT_LOAD_FINISHED) t->shell_->evaluate(t->script_);
                     }),
                     this);
  }

  // Runs the loop until the page ends it; false when it had to be ended after the limit.
  bool runWithin(std::chrono::milliseconds limit) {
    // The guard lives on this stack frame and the timeout gets its address, so the timer must not
    // outlive this call.
    struct Guard {
      Shell* shell;
      bool fired = false;
    } guard{shell_.get()};
    const guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer data) {
          auto* g = static_cast<Guard*>(data);
          g->fired = true;
          g->shell->terminate();
          return gboolean(G_SOURCE_REMOVE);
        },
        &guard);
    shell_->run();
    // A timer that fired has already removed itself by returning G_SOURCE_REMOVE; one that did not
    // must be removed here, or it would fire later with a dangling guard.
    if (!guard.fired) g_source_remove(timer);
    return !guard.fired;
  }

  std::unique_ptr<Launcher> l_;
  std::unique_ptr<EngineLink> link_;
  std::unique_ptr<Shell> shell_;
  UiQueue ui_;
  Pauser pause_;
  std::unique_ptr<LauncherWindow> window_;
  std::string script_;
};

TEST_F(LauncherWindowGtk, PageTakesItsStateRefusesWrongKindsAndSavesAnOption) {
  // Set before the page loads and never published: only launcherReady brings it to the page.
  window_->view().set([](ViewState& s) {
    s.phase = "checking";
    s.status = "Checking for updates";
  });
  std::vector<std::string> reports;
  bool configAfterWrongCalls = true;
  // The first report records whether the config file exists after the six wrong calls; the second
  // one ends the loop.
  shell_->bind("report", [&](std::string_view args) -> Result<std::string> {
    reports.emplace_back(args);
    if (reports.size() == 1) configAfterWrongCalls = fs::exists(configFile());
    if (reports.size() == 2) shell_->terminate();
    return "null";
  });
  runOnLoad(R"js((async () => {
    const status = () => document.getElementById("status").textContent;
    for (let i = 0; i < 500 && status() !== "Checking for updates"; i++) {
      await new Promise((r) => setTimeout(r, 10));
    }
    const outcomes = [];
    for (const [name, args] of [
      ["launcherOption", ["keepOpen", "yes"]],
      ["launcherOption", ["keepOpen"]],
      ["launcherOption", [true, "keepOpen"]],
      ["launcherPause", ["true"]],
      ["launcherPassword", [5]],
      ["launcherReady", [1]],
    ]) {
      outcomes.push(await window[name](...args).then(() => "resolved", () => "rejected"));
    }
    await report(document.title, status(), document.getElementById("play").disabled, outcomes);
    await launcherOption("keepOpen", true);
    await report();
  })();)js");
  shell_->loadHtml(page());
  // Twenty seconds covers the page's own wait of up to 500 × 10 ms for the status text.
  ASSERT_TRUE(runWithin(std::chrono::seconds(20)));

  ASSERT_EQ(reports.size(), 2u);
  // The status text shows that launcherReady brought the unpublished state to the page, Play stays
  // disabled, and each of the six wrongly typed calls was rejected.
  EXPECT_EQ(reports[0], R"(["Morvane: Kelbrin","Checking for updates",true,)"
                        R"(["rejected","rejected","rejected","rejected","rejected","rejected"]])");
  EXPECT_FALSE(configAfterWrongCalls) << "a rejected call saved the settings";
  EXPECT_FALSE(pause_.paused());

  // Only the well-typed launcherOption call after the first report changed the view and wrote the
  // file.
  EXPECT_TRUE(window_->view().ready().keepOpen);
  EXPECT_NE(readText(configFile()).find(R"("keep_open": true)"), std::string::npos)
      << readText(configFile());
  struct stat st {};
  ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
  // The settings file is written readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace mk
