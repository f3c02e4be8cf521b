/*
 * Tests the launcher window's host logic against the fixture's shell, which keeps queued tasks,
 * evaluated scripts and bound names instead of showing a page. The window holds a ViewState;
 * engine reports and host calls change it, view().flush() queues one publication script, and
 * shell.runQueued() turns queued tasks into entries of shell.evaluated. askPassword blocks its
 * caller until answer() supplies a reply, so tests run it on a thread of their own and poll the
 * view for the dialog. bindHostFunctions exposes the window's handlers by name, and shell.call
 * drives them the way the page would.
 */
#include "window/launcher_window.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "window/bindings.hpp"
#include "window/window_fixture.hpp"

namespace mk {
namespace {

using test::release;

class LauncherWindowTest : public test::WindowTest {
 protected:
  // Waits until the worker's side shows the password dialog (it runs on a thread of its own).
  void waitForDialog(bool wrong = false) {
    // The dialog counts as shown when askPassword is set and wrongPassword matches, which tells
    // the second question after a refusal from the first.
    auto shown = [&] {
      ViewState st = w->view().ready();
      return st.askPassword && st.wrongPassword == wrong;
    };
    // Polls once a millisecond for up to 10 s; the engine-side thread sets the state on its own
    // schedule.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!shown() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(shown()) << "the dialog never showed";
  }
};

TEST_F(LauncherWindowTest, ManyChangesReachThePageAsOnePublicationOfTheLast) {
  EXPECT_FALSE(w->view().flush()) << "published before anything changed";
  // Twenty progress reports; the last, i = 20, gives got 2000, total 2000, speed 20, which is all
  // that is published.
  for (int i = 1; i <= 20; ++i) w->progress(i * 100, 2000, i);
  EXPECT_TRUE(w->view().flush());
  EXPECT_FALSE(w->view().flush()) << "published again without a change";
  EXPECT_EQ(shell.runQueued(), 1);
  ASSERT_EQ(shell.evaluated.size(), 1u);
  ViewState want;
  want.got = 2000;
  want.total = 2000;
  want.speed = 20;
  // The script checks window.app first, so a page that has not set itself up yet ignores the
  // publication.
  EXPECT_EQ(shell.evaluated[0], "window.app && app.set(" + encodeViewState(want) + ")");

  // With the window gone, a publication goes nowhere.
  w->status("Checking for updates");
  ui.detach();
  // After detach, flush still reports a change, but nothing is queued for a shell.
  EXPECT_TRUE(w->view().flush());
  EXPECT_EQ(shell.runQueued(), 0);
}

TEST_F(LauncherWindowTest, AnOlderPublicationQueuedLateDoesNotReplaceANewerOne) {
  w->status("Checking for updates");
  EXPECT_TRUE(w->view().flush());
  w->status("Downloading version 0.2.3");
  EXPECT_TRUE(w->view().flush());
  // Running the newer task first means the older one runs last; it must not overwrite the newer
  // state.
  shell.runQueuedNewestFirst();
  ASSERT_EQ(shell.evaluated.size(), 1u);
  EXPECT_NE(shell.evaluated[0].find("Downloading version 0.2.3"), std::string::npos);
}

TEST_F(LauncherWindowTest, EngineReportsChangeTheirFieldsAndLog) {
  w->status("Downloading version 0.2.3");
  w->progress(96, 241, 11);
  w->detail("2 file(s), 241 KB");
  ViewState st = w->view().ready();
  EXPECT_EQ(st.status, "Downloading version 0.2.3");
  EXPECT_EQ(st.detail, "2 file(s), 241 KB");
  EXPECT_EQ(std::tie(st.got, st.total, st.speed), std::make_tuple(96, 241, 11));

  // A new headline clears the line under it and the numbers, so the bar goes back to busy.
  w->view().set([](ViewState& s) { s.canPlay = true; });
  w->status("Up to date (0.2.3)");
  w->installing();
  st = w->view().ready();
  EXPECT_EQ(st.status, "Up to date (0.2.3)");
  EXPECT_EQ(st.detail, "");
  EXPECT_EQ(std::tie(st.got, st.total, st.speed), std::make_tuple(0, 0, 0));
  EXPECT_FALSE(st.canPlay);
  // Statuses are logged as they are and details indented by two spaces; installing() adds no line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Downloading version 0.2.3",
                                                   "  2 file(s), 241 KB", "Up to date (0.2.3)"}));
}

TEST_F(LauncherWindowTest, LatestMarksNotesAgainstTheVersionSeenAtStart) {
  // Remakes the window with 0.2.2 as the version seen at start.
  make("0.2.2");
  auto m = std::make_shared<manifest::Manifest>(*release("0.2.3", {"New bridge"}));
  m->history = {{"0.2.2", "", {"Old road"}}};
  w->latest(m);
  ViewState st = w->view().ready();
  EXPECT_EQ(st.latest, "0.2.3");
  ASSERT_TRUE(st.notes);
  // The last field is true only for the release newer than the start version.
  EXPECT_EQ(*st.notes, (std::vector<ReleaseEntry>{{"0.2.3", "", {"New bridge"}, false, true},
                                                  {"0.2.2", "", {"Old road"}, false, false}}));
}

TEST_F(LauncherWindowTest, PasswordAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // sent while nobody asked
    std::vector<std::string> during;  // sent while the dialog shows
    std::string want;
    bool wantOk;
  } cases[] = {
      {"typed", {}, {"secret"}, "secret", true},
      {"stale answer dropped", {"old"}, {"new"}, "new", true},
      {"first of two wins", {}, {"one", "two"}, "one", true},
      {"cancelled", {}, {std::string(kCancelAnswer)}, std::string(kCancelAnswer), false},
      {"empty is an answer", {}, {""}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers sent before anyone asked are stale and must be dropped.
    for (const auto& a : c.before) w->answer(a);
    std::pair<std::string, bool> got;
    // askPassword blocks until answered, so it runs on its own thread.
    std::thread engineTask([&] { got = w->askPassword(true); });
    waitForDialog(true);
    for (const auto& a : c.during) w->answer(a);
    engineTask.join();
    EXPECT_EQ(got, std::make_pair(c.want, c.wantOk));
    // Once answered, the dialog state is cleared.
    EXPECT_FALSE(w->view().ready().askPassword);
    EXPECT_FALSE(w->view().ready().wrongPassword);
  }
}

TEST_F(LauncherWindowTest, ThePageSeesTheDialogCloseBeforeARefusedPasswordIsAskedAgain) {
  std::thread engineTask([&] {
    w->askPassword(false);
    w->askPassword(true);  // the server refused the first answer at once
  });
  waitForDialog();
  w->view().flush();
  w->answer("wrong");
  // The second question is asked before the next flush, yet the expected list has a closed entry
  // between the two questions, so the page sees the first dialog close.
  waitForDialog(true);  // the second question, within the same publication period
  w->view().flush();
  w->answer("right");
  engineTask.join();
  w->view().flush();
  shell.runQueued();
  std::vector<std::string> dialog;
  for (const auto& script : shell.evaluated) {
    const bool shown = script.find(R"("askPassword":true)") != std::string::npos;
    const bool wrong = script.find(R"("wrongPassword":true)") != std::string::npos;
    dialog.push_back(shown ? (wrong ? "refused" : "asked") : "closed");
  }
  EXPECT_EQ(dialog, (std::vector<std::string>{"asked", "closed", "refused", "closed"}));
}

TEST_F(LauncherWindowTest, OptionsTakeExactNamesOnly) {
  struct Case {
    std::string name;
    Options want;
    int saves;
  } cases[] = {
      {"autoPlay", {true, false}, 1},
      {"keepOpen", {false, true}, 1},
      {"AutoPlay", {}, 0},
      {"keepopen", {}, 0},
      {"fullscreen", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty settings and a fresh window.
    engine.settings = {};
    engine.saves = 0;
    make();
    w->option(c.name, true);
    EXPECT_EQ(engine.saves, c.saves);
    EXPECT_EQ(std::tie(engine.settings.autoPlay, engine.settings.keepOpen),
              std::tie(c.want.autoPlay, c.want.keepOpen));
    ViewState st = w->view().ready();
    EXPECT_EQ(std::tie(st.autoPlay, st.keepOpen), std::tie(c.want.autoPlay, c.want.keepOpen));
    // An unknown or wrongly cased name neither saves nor changes anything to publish.
    EXPECT_EQ(w->view().flush(), c.saves > 0) << "the view changed for an unknown name";
  }
}

TEST_F(LauncherWindowTest, PauseFlipsTheSwitchAndTheView) {
  w->pauseDownload(true);
  EXPECT_TRUE(pause.paused());
  EXPECT_TRUE(w->view().ready().paused);
  w->pauseDownload(false);
  EXPECT_FALSE(pause.paused());
  EXPECT_FALSE(w->view().ready().paused);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"download paused", "download resumed"}));
}

TEST_F(LauncherWindowTest, OpenShowsTheSiteOrTheLaunchersFolder) {
  // Only the exact names "site" and "folder" open something; "Folder" and "game" are ignored,
  // which leaves two programs.
  for (const char* what : {"site", "folder", "Folder", "game"}) w->open(what);
  ASSERT_EQ(engine.programs.size(), 2u);
  EXPECT_EQ(engine.programs[0].args.back(), "https://morvane-kelbrin.example/");
  // The launcher's own folder, which holds the launcher and Game.
  EXPECT_EQ(engine.programs[1].args.back(), pathText(engine.baseFolder()));
}

TEST_F(LauncherWindowTest, HostFunctionsInOrderRejectingWrongKinds) {
  bindHostFunctions(shell, *w);
  EXPECT_EQ(shell.bound,
            (std::vector<std::string>{"launcherReady", "launcherPlay", "launcherRetry",
                                      "launcherPassword", "launcherCancelPassword",
                                      "launcherOption", "launcherOpen", "launcherPause"}));

  struct Call {
    const char* name;
    const char* args;
  } wrong[] = {
      {"launcherReady", "[1]"},
      {"launcherPlay", R"(["now"])"},
      {"launcherRetry", "[true]"},
      {"launcherPassword", "[]"},
      {"launcherPassword", "[42]"},
      {"launcherPassword", "[null]"},
      {"launcherCancelPassword", R"([""])"},
      {"launcherOption", R"(["keepOpen"])"},
      {"launcherOption", R"(["keepOpen","true"])"},
      {"launcherOption", R"([true,"keepOpen"])"},
      {"launcherOption", R"(["keepOpen",true,1])"},
      {"launcherOpen", R"([{"what":"site"}])"},
      {"launcherPause", "[1]"},
      {"launcherPause", "{}"},
      {"launcherPause", "[tru"},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(std::string(c.name) + c.args);
    // Each call with the wrong number or kind of arguments, or with text that is not JSON, is
    // rejected.
    EXPECT_FALSE(shell.call(c.name, c.args).has_value());
  }
  // None of them ran: no setting, no pause, no program, no task, no signal, no change to show.
  EXPECT_EQ(engine.saves, 0);
  EXPECT_FALSE(pause.paused());
  EXPECT_TRUE(engine.programs.empty());
  EXPECT_TRUE(tasks.empty());
  EXPECT_FALSE(woken());
  EXPECT_FALSE(w->view().flush());

  // The right kinds run.
  EXPECT_EQ(shell.call("launcherReady", "[]"), encodeViewState(w->view().ready()));
  EXPECT_EQ(shell.call("launcherOption", R"(["keepOpen",true])"), "null");
  EXPECT_EQ(shell.call("launcherPause", "[true]"), "null");
  EXPECT_EQ(shell.call("launcherOpen", R"(["folder"])"), "null");
  EXPECT_EQ(shell.call("launcherPlay", "[]"), "null");
  EXPECT_EQ(engine.saves, 1);
  EXPECT_TRUE(pause.paused());
  EXPECT_EQ(engine.programs.size(), 1u);
  EXPECT_EQ(tasks.size(), 1u);
  // Two presses of Retry while the worker is busy leave one signal.
  EXPECT_EQ(shell.call("launcherRetry", "[]"), "null");
  EXPECT_EQ(shell.call("launcherRetry", "[]"), "null");
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());
}

TEST_F(LauncherWindowTest, TheFirstRunWaitsForThePageOnlyUntilItAsksForItsState) {
  bindHostFunctions(shell, *w);
  // A page that never asks holds the run back for the given time, then no longer.
  EXPECT_FALSE(w->waitForPage(std::chrono::seconds(5)));
  EXPECT_EQ(waitedSeconds(), std::vector<long>{5});
  // A call with the wrong arguments is not the page asking.
  EXPECT_FALSE(shell.call("launcherReady", "[1]").has_value());
  // A zero wait shows the rejected call did not count as the page asking.
  EXPECT_FALSE(w->waitForPage(Nanos(0)));
  EXPECT_TRUE(shell.call("launcherReady", "[]").has_value());
  // Once the page has asked, the wait returns true at once without sleeping.
  EXPECT_TRUE(w->waitForPage(std::chrono::seconds(5)));
  EXPECT_EQ(waitedSeconds(), std::vector<long>{5}) << "waited although the page was up";
}

TEST_F(LauncherWindowTest, PasswordBindingsReachTheQuestion) {
  bindHostFunctions(shell, *w);
  struct Case {
    const char* function;
    const char* args;
    std::pair<std::string, bool> want;
  } cases[] = {
      {"launcherPassword", R"([" spaced "])", {" spaced ", true}},
      {"launcherCancelPassword", "[]", {std::string(kCancelAnswer), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    std::pair<std::string, bool> got;
    std::thread engineTask([&] { got = w->askPassword(false); });
    waitForDialog();
    EXPECT_TRUE(shell.call(c.function, c.args));
    engineTask.join();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace mk
