/*
 * Tests the update scheduler and the window worker loop against a scripted engine from the
 * WindowTest fixture. The engine hands out the results in engine.runs in order, calls
 * engine.duringRun inside a run and records the marked versions, the checkedBefore flags, the
 * fetches and the started games. The fake clock records the waits that ran out. A test scripts
 * these, starts a Scheduler and drives its turns, or runs the whole worker, and then checks the
 * waits and the view's ready state. Waits after a run are randomised, so jittered() accepts
 * anything from the planned length up to a tenth more.
 */
#include "window/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/file.hpp"
#include "window/window_fixture.hpp"

namespace mk {
namespace {

using namespace std::chrono_literals;
using test::release;

// A run result that carries only an error.
UpdateResult failure(Error err) { return {.err = std::move(err)}; }
// The true flag marks a run that replaced the launcher, and the worker stops after such a run.
UpdateResult replaced() { return {release("0.2.4"), true, {}}; }

// A file held open by the game, as the engine reports it on any platform.
Error lockedFile() {
  // The failure cases expect this error to show the "waiting" phase with a 5-second wait, whatever
  // the failure count.
  return Error::system(
             "rename data.pak.part data.pak: The process cannot access the file because it is "
             "being used by another process",
             {}, true)
      .wrap("data.pak");
}

// A wait after a run is its planned length and up to a tenth more.
::testing::AssertionResult jittered(std::optional<Nanos> got, Nanos planned) {
  if (!got) return ::testing::AssertionFailure() << "no wait";
  // For 10 minutes the accepted range is 10 to 11 minutes, the same span withJitter gives for
  // draws from 0 to 1.
  if (*got < planned || *got > planned + planned / kJitterShare) {
    return ::testing::AssertionFailure() << got->count() << " ns for " << planned.count() << " ns";
  }
  return ::testing::AssertionSuccess();
}

class SchedulerTest : public test::WindowTest {
 protected:
  // The worker until the launcher replaces itself (the last scripted run must say so).
  void runWorker() { w->worker(); }

  // The waits that ran out, against their planned lengths.
  void expectWaits(const std::vector<Nanos>& planned) const {
    // Waits cut short by a wake are not recorded, so the count can be lower than the number of
    // runs.
    std::vector<Nanos> got = engine.fakeClock.waits();
    ASSERT_EQ(got.size(), planned.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(jittered(got[i], planned[i])) << i;
  }
};

TEST(Jitter, StaysWithinATenthOfTheWait) {
  // The draw scales the extra tenth: 0.5 of 10 minutes adds 30 seconds.
  EXPECT_EQ(withJitter(10min, 0.0), 10min);
  EXPECT_EQ(withJitter(10min, 1.0), 11min);
  EXPECT_EQ(withJitter(10min, 0.5), 10min + 30s);
  // Draws outside 0 to 1 are clamped: 2.0 gives the full extra tenth, -1.0 gives none.
  EXPECT_EQ(withJitter(5s, 2.0), 5500ms) << "a draw out of range is held to it";
  EXPECT_EQ(withJitter(5s, -1.0), 5s);
}

// Ten launchers started together: each waits its planned time and a share more, and they no
// longer check on one grid.
TEST_F(SchedulerTest, WaitsAfterARunDriftApartWithinATenth) {
  // Each round scripts a success and then an unreachable failure, so the first turn yields the
  // 10-minute re-check wait and the second the 5-second retry wait.
  std::vector<Nanos> recheck, retry;
  for (int i = 0; i < 10; ++i) {
    engine.runs = {{release("0.2.3"), false, {}}, failure(kErrUnreachable)};
    Scheduler s = scheduler();
    s.start();
    recheck.push_back(*s.turn());
    retry.push_back(*s.turn());
    EXPECT_TRUE(jittered(recheck.back(), 10min));
    EXPECT_TRUE(jittered(retry.back(), 5s));
  }
  std::sort(recheck.begin(), recheck.end());
  std::sort(retry.begin(), retry.end());
  // Ten random draws are expected to spread the re-checks by more than 5 seconds, so launchers
  // started together stop checking in step.
  EXPECT_LT(recheck.front() + 5s, recheck.back());
  EXPECT_LT(retry.front(), retry.back());
}

// Times are floored to whole units: 59,999 ms reads as 59 seconds and 179 s as 2 minutes, while
// exactly 60 s reads "a minute".
TEST(WordsFor, RetryWaitsInWords) {
  struct Case {
    Nanos d;
    const char* want;
  } cases[] = {
      {5s, "5 seconds"}, {15s, "15 seconds"}, {30s, "30 seconds"}, {59'999ms, "59 seconds"},
      {60s, "a minute"}, {61s, "1 minutes"},  {120s, "2 minutes"}, {179s, "2 minutes"},
  };
  for (const auto& c : cases) EXPECT_EQ(wordsFor(c.d), c.want);
}

// The failure count picks the wait from the same schedule as the worker: 0 gives 5 s, 2 gives 30
// s, 3 gives 60 s, and 4 or more stays at 120 s. A refused password waits a day whatever the
// count, and a locked file always waits 5 s.
TEST_F(SchedulerTest, FailuresAreShownWithTheirWait) {
  struct Case {
    const char* name;
    Error err;
    std::size_t failures;
    bool installed;
    const char* phase;
    const char* status;
    std::string detail;
    Nanos wait;
  } cases[] = {
      {"wrong password", kErrWrongPassword.wrap("manifest.json"), 0, true, "error",
       "The download password is needed", "Press Retry to enter it.", 24h},
      {"offline, installed", kErrUnreachable.withDetail(Error::make("connection refused")), 2, true,
       "offline", "Can't reach the update server",
       "Trying again in 30 seconds. You can still play version 0.2.2.", 30s},
      {"offline, nothing installed", kErrUnreachable, 3, false, "offline",
       "Can't reach the update server", "Trying again in a minute.", 60s},
      {"file in use", lockedFile(), 4, true, "waiting", "The game is still open",
       "Close it and the update carries on.", 5s},
      {"other, nothing installed", Error::make("download server answered 503 Service Unavailable"),
       0, false, "error", "The update didn't finish",
       "download server answered 503 Service Unavailable. Trying again in 5 seconds.", 5s},
      {"schedule's end", Error::make("bad digest"), 4, false, "error", "The update didn't finish",
       "bad digest. Trying again in 2 minutes.", 120s},
      {"past the schedule", Error::make("bad digest"), 9, true, "error", "The update didn't finish",
       "bad digest. Trying again in 2 minutes.", 120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.installedRelease = c.installed ? release("0.2.2") : nullptr;
    // Pausing and setting progress first lets the checks below show that showing a failure clears
    // them.
    w->pauseDownload(true);
    w->progress(5, 10, 1);
    EXPECT_EQ(scheduler().failed(c.err, c.failures), c.wait);
    ViewState st = w->view().ready();
    EXPECT_EQ(st.phase, c.phase);
    EXPECT_EQ(st.status, c.status);
    EXPECT_EQ(st.detail, c.detail);
    // PLAY follows whether a release is installed, not the kind of failure.
    EXPECT_EQ(st.canPlay, c.installed);
    EXPECT_EQ(std::tie(st.got, st.total, st.speed), std::make_tuple(0, 0, 0));
    EXPECT_FALSE(st.paused);
    EXPECT_FALSE(pause.paused());
  }
}

// Three successful runs: the status reads "Updated to" only when the version differs from the one
// before. Each run marks its version, and only the first is passed false in checkedBefore.
TEST_F(SchedulerTest, ReadyAfterAFirstInstallAfterAnUpdateAndAfterARecheck) {
  engine.runs = {
      {release("0.2.3"), false, {}}, {release("0.2.4"), false, {}}, {release("0.2.4"), false, {}}};
  Scheduler s = scheduler();
  s.start();
  EXPECT_EQ(w->view().ready().phase, "") << "the first run has not started";

  struct Step {
    const char* status;
    const char* detail;
  } steps[] = {
      {"Ready to play", "Version 0.2.3 is installed and up to date."},
      {"Updated to 0.2.4", "Version 0.2.4 is installed and up to date."},
      {"Ready to play", "Version 0.2.4 is installed and up to date."},
  };
  for (const auto& step : steps) {
    EXPECT_TRUE(jittered(s.turn(), 10min));
    ViewState st = w->view().ready();
    EXPECT_EQ(st.phase, "ready");
    EXPECT_EQ(st.status, step.status);
    EXPECT_EQ(st.detail, step.detail);
    EXPECT_TRUE(st.canPlay);
    EXPECT_EQ(st.installed, st.latest);
  }
  EXPECT_EQ(engine.marked, (std::vector<std::string>{"0.2.3", "0.2.4", "0.2.4"}));
  EXPECT_EQ(engine.checkedBefore, (std::vector<bool>{false, true, true}));
}

// PLAY pressed while a turn decides or while its timed re-check runs: whatever the run's end,
// the page never goes back to "Ready to play" or enables PLAY while the game starts, and no
// update begins once the start is under way.
TEST_F(SchedulerTest, AnUpdateEndingWhileAGameStartIsUnderWayLeavesTheStartAlone) {
  // The runs column is the number of runs that took place. A press as the turn begins stops the
  // second run, so 0.2.3 stays installed.
  enum class Press { Never, AsTheTurnBegins, DuringTheRun };
  struct Case {
    const char* name;
    Press press;
    UpdateResult run;
    bool keepOpen;
    const char* phase;
    const char* status;
    bool canPlay;
    const char* installed;
    std::size_t runs;
  } cases[] = {
      {"no press, the run succeeds",
       Press::Never,
       {release("0.2.4"), false, {}},
       false,
       "ready",
       "Updated to 0.2.4",
       true,
       "0.2.4",
       2},
      {"no press, the run fails", Press::Never, failure(kErrUnreachable), false, "offline",
       "Can't reach the update server", true, "0.2.3", 2},
      {"pressed during the run, which succeeds",
       Press::DuringTheRun,
       {release("0.2.4"), false, {}},
       false,
       "playing",
       "Starting the game",
       false,
       "0.2.4",
       2},
      {"pressed during the run, keep-open",
       Press::DuringTheRun,
       {release("0.2.4"), false, {}},
       true,
       "playing",
       "The game is running",
       false,
       "0.2.4",
       2},
      {"pressed during the run, which fails", Press::DuringTheRun, failure(kErrUnreachable), false,
       "playing", "Starting the game", false, "0.2.3", 2},
      {"pressed as the turn begins",
       Press::AsTheTurnBegins,
       {release("0.2.4"), false, {}},
       false,
       "playing",
       "Starting the game",
       false,
       "0.2.3",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.games.clear();
    engine.checkedBefore.clear();
    engine.duringRun = nullptr;
    engine.settings.keepOpen = c.keepOpen;
    engine.runs = {{release("0.2.3"), false, {}}, c.run};
    engine.installedRelease = release("0.2.3");
    // No process looks like the game, so only the hooks below can start it.
    running = [] { return std::vector<ProcessEntry>(); };
    make();
    Scheduler s = scheduler();
    s.start();
    ASSERT_TRUE(jittered(s.turn(), 10min));  // installs 0.2.3: PLAY on
    bool pressed = false;
    // The hooks can fire more than once, and the flag makes sure they start a single game.
    auto press = [&] {
      if (pressed) return;
      pressed = true;
      w->game().play();
    };
    if (c.press == Press::DuringTheRun) engine.duringRun = press;
    if (c.press == Press::AsTheTurnBegins) {
      // The turn's look for a running game comes just before its decision.
      running = [&] {
        press();
        return std::vector<ProcessEntry>();
      };
    }
    s.turn();  // a timed re-check: PLAY stays on while it runs
    ViewState st = w->view().ready();
    EXPECT_EQ(st.phase, c.phase);
    EXPECT_EQ(st.status, c.status);
    EXPECT_EQ(st.canPlay, c.canPlay);
    EXPECT_EQ(st.installed, c.installed);
    EXPECT_EQ(engine.games.size(), c.press == Press::Never ? 0u : 1u);
    EXPECT_EQ(engine.checkedBefore.size(), c.runs);
  }
}

// The run itself disables PLAY, except during a timed re-check. woken() makes the next turn a run
// the player asked for, and that run disables PLAY again.
TEST_F(SchedulerTest, PlayStaysEnabledDuringATimedRecheckOnly) {
  engine.installedRelease = release("0.2.2");
  std::vector<bool> playDuringRun;
  engine.duringRun = [&] { playDuringRun.push_back(w->view().ready().canPlay); };
  Scheduler s = scheduler();
  s.start();
  EXPECT_TRUE(w->view().ready().canPlay)
      << "the installed release is playable before the first run";
  s.turn();  // the first run
  s.turn();  // a timed re-check
  s.woken();
  s.turn();  // a run the player asked for
  EXPECT_EQ(playDuringRun, (std::vector<bool>{false, true, false}));
}

// Six failures climb 5, 15, 30 and 60 s and then hold at 120 s. The success waits 10 minutes, and
// the next failure starts over at 5 s. The final run replaces the launcher, so it has no wait,
// which gives eight waits for nine runs.
TEST_F(SchedulerTest, WaitsFollowTheScheduleAndASuccessResetsIt) {
  const Error down = kErrUnreachable;
  engine.runs = {failure(down),
                 failure(down),
                 failure(down),
                 failure(down),
                 failure(down),
                 failure(down),
                 {release("0.2.3"), false, {}},
                 failure(down),
                 replaced()};
  runWorker();
  expectWaits({5s, 15s, 30s, 60s, 120s, 120s, 10min, 5s});
  // Runs the queued shell work, where the replaced launcher terminates.
  shell.runQueued();
  EXPECT_EQ(shell.terminated, 1);
  EXPECT_EQ(log.lines().back(), "replaced by the new launcher; closing");
}

// Two kicks during the first run collapse into one wake. That wake ends the first wait at once, so
// only the 10-minute wait after the second run is recorded.
TEST_F(SchedulerTest, RetriesDuringARunLeaveOneWake) {
  int run = 0;
  engine.duringRun = [&] {
    if (++run == 1) {
      w->kick();
      w->kick();
    }
  };
  engine.runs = {{release("0.2.3"), false, {}}, {release("0.2.3"), false, {}}, replaced()};
  runWorker();
  // The first wait ends at once; the second lasts its ten minutes.
  expectWaits({10min});
  EXPECT_EQ(engine.checkedBefore, (std::vector<bool>{false, false, true}));
}

// The first refused password waits its full day. A kick during the second run ends the next wait
// early, so only one wait is recorded.
TEST_F(SchedulerTest, ARefusedPasswordWaitsADayOrForRetry) {
  engine.runs = {failure(kErrWrongPassword), failure(kErrWrongPassword), replaced()};
  int run = 0;
  engine.duringRun = [&] {
    if (++run == 2) w->kick();  // the player presses Retry during the second run
  };
  runWorker();
  expectWaits({24h});
}

TEST_F(SchedulerTest, AutoPlayStartsTheGameAfterTheFirstSuccessOnly) {
  engine.settings.autoPlay = true;
  engine.runs = {
      failure(kErrUnreachable), {release("0.2.3"), false, {}}, {release("0.2.3"), false, {}}};
  Scheduler s = scheduler();
  s.start();
  // Clearing the setting after start shows that the scheduler keeps the value it read at start.
  engine.settings.autoPlay = false;  // read once, at the start
  s.turn();
  // tasks holds the queued game starts. The failed first run queues none, the first success queues
  // one, and later successes add none.
  EXPECT_TRUE(tasks.empty()) << "the game started after a failed run";
  s.turn();
  EXPECT_EQ(tasks.size(), 1u);
  s.turn();
  EXPECT_EQ(tasks.size(), 1u);
  runTasks();
  EXPECT_EQ(engine.games.size(), 1u);
}

TEST_F(SchedulerTest, ThePlayAfterUpdateMarkerCountsForTenMinutes) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> age;  // none: no marker
    bool plays;
  } cases[] = {{"9 minutes old", 9min, true},
               {"exactly 10 minutes old", 600s, true},
               {"a second past 10 minutes", 601s, false},
               {"11 minutes old", 11min, false},
               {"none", std::nullopt, false}};
  // A marker at most 10 minutes old, measured against the fake wall clock, starts the game after
  // the run. The marker is removed in every case.
  const std::filesystem::path marker = engine.gameFolder() / ".play-after-update";
  ASSERT_FALSE(makeDirs(engine.gameFolder()));
  // Whole seconds, so the file system keeps the marker's time exactly.
  const auto wall = std::chrono::sys_seconds(std::chrono::sys_days{std::chrono::year{2026} /
                                                                   std::chrono::December / 16}) +
                    18h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.fakeClock.setWall(wall);
    tasks.clear();
    test::LogCapture caseLog;
    if (c.age) {
      ASSERT_FALSE(writeFile(marker, ""));
      // The age is set from the fake wall time, not the real clock, so the 600 s and 601 s cases
      // fall exactly on either side of the limit.
      std::filesystem::last_write_time(marker, std::chrono::file_clock::from_sys(wall - *c.age));
    }
    Scheduler s = scheduler();
    s.start();
    s.turn();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(tasks.size(), c.plays ? 1u : 0u);
    EXPECT_EQ(caseLog.lines(),
              c.plays ? std::vector<std::string>{"found .play-after-update : will start the game "
                                                 "after updating"}
                      : std::vector<std::string>{});
  }
}

// A run that replaced the launcher still deletes the marker, and it queues no start.
TEST_F(SchedulerTest, AMarkerIsGoneAfterARunThatReplacedTheLauncher) {
  ASSERT_FALSE(makeDirs(engine.gameFolder()));
  ASSERT_FALSE(writeFile(engine.gameFolder() / ".play-after-update", ""));
  engine.runs = {replaced()};
  runWorker();
  EXPECT_FALSE(std::filesystem::exists(engine.gameFolder() / ".play-after-update"));
  EXPECT_TRUE(tasks.empty());
}

TEST_F(SchedulerTest, WhileTheGameRunsOnlyLooksThenUpdatesAndStartsIt) {
  engine.installedRelease = release("0.2.2");
  auto newer = std::make_shared<manifest::Manifest>(*release("0.2.3", {"New bridge"}));
  engine.server = newer;
  // The game opened the launcher and runs for 12 minutes of 5-second polls after the start.
  int looks = 0;
  // One look when the worker starts and then 144 polls every 5 seconds, which makes 12 minutes
  // with the game open.
  running = [&] {
    return ++looks <= 1 + 12 * 12 ? std::vector<ProcessEntry>{gameProcess()}
                                  : std::vector<ProcessEntry>{};
  };
  engine.runs = {{newer, false, {}}, replaced()};
  runWorker();

  EXPECT_EQ(log.lines().front(),
            "the game is still closing (opened by /update): will start it after updating");
  // Over the 12 minutes of looking the server is asked only twice, because it is fetched no more
  // often than every 10 minutes.
  EXPECT_EQ(engine.fetches, 2) << "the server is asked at most every 10 minutes";
  EXPECT_EQ(engine.checkedBefore, (std::vector<bool>{false, true}));
  EXPECT_EQ(tasks.size(), 1u) << "the game starts after the update";
  // The 5-second polls while the game runs are exact; the wait after the run is not.
  std::vector<Nanos> want(12 * 12, 5s);
  want.push_back(10min);
  expectWaits(want);
  std::vector<Nanos> waits = engine.fakeClock.waits();
  // Every wait except the last must be exactly 5 seconds, which the range check above alone would
  // not prove.
  EXPECT_EQ(std::vector<Nanos>(waits.begin(), waits.end() - 1), std::vector<Nanos>(12 * 12, 5s));
}

TEST_F(SchedulerTest, ALookShowsANewerVersionWithoutInstallingIt) {
  engine.installedRelease = release("0.2.2");
  struct Case {
    const char* name;
    Result<std::shared_ptr<const manifest::Manifest>> server;
    const char* status;
    const char* detail;
    const char* latest;
  } cases[] = {
      {"same version", release("0.2.2"), "The game is running", "", "0.2.2"},
      {"newer", release("0.2.3", {"New bridge"}), "Version 0.2.3 is out",
       "It installs as soon as you close the game.", "0.2.3"},
      {"unreachable", fail(kErrUnreachable), "The game is running", "", "0.2.3"},
  };
  Scheduler s = scheduler();
  s.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.server = c.server;
    // A look updates the shown versions and status but installs nothing, and PLAY stays off while
    // the game runs.
    s.lookOnly();
    ViewState st = w->view().ready();
    EXPECT_EQ(st.phase, "playing");
    EXPECT_FALSE(st.canPlay);
    EXPECT_EQ(st.status, c.status);
    EXPECT_EQ(st.detail, c.detail);
    EXPECT_EQ(st.latest, c.latest);
    EXPECT_EQ(st.installed, "0.2.2");
  }
  EXPECT_TRUE(engine.checkedBefore.empty()) << "a look installed something";
}

}  // namespace
}  // namespace mk
