/*
 * Tests selfUpdate end to end. It fetches the manifest's launcher object into <exe>.new and checks
 * it. It then swaps it in, keeping the old launcher as <exe>.old, and starts it: in console mode
 * it runs the launcher in the same console and waits, and in window mode it starts a detached
 * launcher and waits on the fake clock for its start-up sign. A launcher that never shows the sign
 * is rolled back. restoreLauncher and closeOldLauncher are tested on their own: one recovers after
 * a killed swap, the other ends the old process and removes .old. The fixture writes a small old
 * launcher and serves a large noise launcher, and the fake server, processes, UI and clock record
 * every effect.
 */
#include "engine/selfupdate.hpp"

#include <memory>
#include <thread>

#include "engine/download.hpp"
#include "engine/engine_fixture.hpp"
#include "platform/file.hpp"
#include "platform/instance.hpp"
#include "support/other_launcher.hpp"

namespace mk {
namespace {

class SelfUpdate : public test::EngineTest {
 protected:
  const std::string oldBytes = "old launcher";
  // Large enough that the pause test can hold the download after 100000 bytes with most of it
  // still to come.
  const std::string newBytes = test::noise(4000000, 7);
  manifest::Manifest m;

  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_FALSE(writeFile(exe(), oldBytes));
    m.version = "2";
    m.launcher =
        manifest::Launcher{static_cast<std::int64_t>(newBytes.size()), server.putObject(newBytes)};
  }
  // Appends to the whole file name, so "x.exe" becomes "x.exe.new" and the extension is not
  // replaced.
  std::filesystem::path withSuffix(const char* suffix) const {
    std::filesystem::path p = exe();
    p += suffix;
    return p;
  }
};

TEST_F(SelfUpdate, NothingToDoLeavesNoTrace) {
  manifest::Manifest none = m;
  none.launcher.reset();
  manifest::Manifest same = m;
  // The size field still gives the new launcher's length, so a matching hash alone is enough to
  // skip the update.
  same.launcher->sha256 = sha256Hex(oldBytes);
  for (const auto* c : {&none, &same}) {
    SelfUpdateResult r = selfUpdate(engine(), *c);
    EXPECT_FALSE(r.replaced);
    EXPECT_FALSE(r.err) << r.err.text();
  }
  EXPECT_TRUE(fakeUI.statuses.empty());
  EXPECT_EQ(fakeUI.installs, 0);
  EXPECT_TRUE(objectRequests().empty());
  EXPECT_EQ(readText(exe()), oldBytes);
}

TEST_F(SelfUpdate, DamagedObjectIsDroppedAndTheLauncherKept) {
  // The served launcher bytes are corrupted, so the check fails; .new is removed and nothing is
  // run or started.
  server.addFault("objects/" + m.launcher->sha256, test::Fault{test::Fault::Kind::Corrupt, 0, 5});
  SelfUpdateResult r = selfUpdate(engine(), m);
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(r.err.text(), kNewLauncherFailedCheck);
  EXPECT_FALSE(std::filesystem::exists(withSuffix(".new")));
  EXPECT_EQ(readText(exe()), oldBytes);
  EXPECT_TRUE(processes.ran().empty());
  EXPECT_TRUE(processes.started().empty());
}

TEST_F(SelfUpdate, ConsoleSwapKeepsANewLauncherThatCameUpAndRollsBackOneThatDidNot) {
  struct Case {
    const char* name;
    Result<int> ran;
    bool cameUp;  // it built its launcher context before it ended
    bool replaced;
    int exitCode;
  };
  // Any nonzero exit of a launcher that is kept maps to exit code 1. A plain error code counts as
  // a run even without the sign, while a crash code without the sign, or a start failure, rolls
  // back.
  const Case cases[] = {
      {"ran to its end", 0, true, true, 0},
      {"ended with an error of its own", 1, true, true, 1},
      {"crashed after it was up", 139, true, true, 1},
      {"an error code without the start-up sign", 1, false, true, 1},
      {"crashed before it was up", 139, false, false, 0},
      {"could not be started at all", fail(Error::make("no such file")), false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeFile(exe(), oldBytes));
    // A stale .old shows that a kept swap overwrites it with the old bytes and a roll-back removes
    // it.
    ASSERT_FALSE(writeFile(withSuffix(".old"), "left from an earlier update"));
    processes.runResult = c.ran;
    bool sawNew = false;
    processes.whileRunning = [&](const ProcessCommand&) {
      // Proves the swap happened before the new launcher ran.
      sawNew = readText(exe()) == newBytes;
      if (c.cameUp) markLauncherUp(exe());
    };
    SelfUpdateResult r = selfUpdate(engine(), m);
    EXPECT_TRUE(sawNew);
    EXPECT_EQ(r.replaced, c.replaced);
    // The .starting marker is gone in every outcome.
    EXPECT_FALSE(std::filesystem::exists(withSuffix(".starting")));
    if (c.replaced) {
      EXPECT_EQ(r.exitCode, c.exitCode);
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(readText(exe()), newBytes);
      EXPECT_EQ(readText(withSuffix(".old")), oldBytes);
    } else {
      EXPECT_TRUE(r.err.text().starts_with(kNewLauncherDidNotStart)) << r.err.text();
      EXPECT_EQ(readText(exe()), oldBytes);
      EXPECT_FALSE(std::filesystem::exists(withSuffix(".old")));
    }
  }
  auto ran = processes.ran();
  // A launcher that could not be started still counts as one attempted run.
  ASSERT_EQ(ran.size(), std::size(cases));
  EXPECT_EQ(ran[0].program, exe());
  EXPECT_FALSE(ran[0].detachStdio);  // the new launcher runs in this console
  EXPECT_TRUE(processes.started().empty());
}

TEST_F(SelfUpdate, WindowModeRollsBackANewLauncherThatNeverComesUp) {
  windowMode = true;
  // Nothing marks the launcher as up here, so the wait times out.
  SelfUpdateResult r = selfUpdate(engine(), m);
  EXPECT_FALSE(r.replaced);
  EXPECT_TRUE(r.err.text().starts_with(kNewLauncherDidNotStart)) << r.err.text();
  EXPECT_EQ(readText(exe()), oldBytes);
  EXPECT_EQ(processes.started().size(), 1u);
  // It waited 30 s on the run's clock, not on the wall.
  Nanos waited{};
  // The waits are summed from the fake clock's recorded sleeps; the wall clock never advanced.
  for (Nanos d : clock.sleeps()) waited += d;
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(waited).count(), 30);
}

// After a roll-back this launcher goes on only while it holds the folder: it takes the lock back,
// or ends when another launcher (the new one, late) took it meanwhile.
TEST_F(SelfUpdate, WindowModeRollBackHoldsTheFolderAgainOrEnds) {
  windowMode = true;
  struct Case {
    const char* name;
    bool lateLauncherTakesTheFolder;
  } cases[] = {
      {"the new launcher never starts", false},
      {"it starts too late, but takes the folder first", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetUI();
    // Takes the folder lock the way the window would hold it during the update.
    ASSERT_TRUE(holdInstance(l->base).ok());  // as the window holds it
    ASSERT_FALSE(writeFile(exe(), oldBytes));
    std::unique_ptr<test::OtherLauncher> late;
    processes.whileRunning = [&](const ProcessCommand&) {
      // The lock must already be let go when the new launcher is started, or the new launcher
      // could never take it.
      EXPECT_FALSE(instanceHeld(l->base)) << "the folder was not let go for the new launcher";
      if (c.lateLauncherTakesTheFolder) late = std::make_unique<test::OtherLauncher>(l->base);
    };
    SelfUpdateResult r = selfUpdate(engine(), m);
    EXPECT_EQ(readText(exe()), oldBytes);
    if (c.lateLauncherTakesTheFolder) {
      ASSERT_TRUE(late && late->holds());
      EXPECT_TRUE(r.replaced) << "this launcher goes on without the folder's lock";
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_FALSE(r.err) << r.err.text();
      ASSERT_FALSE(fakeUI.details.empty());
      EXPECT_TRUE(fakeUI.details.back().starts_with(kNewLauncherDidNotStart));
      // The detail starts with the start failure and ends with the reason this launcher steps
      // aside.
      EXPECT_TRUE(fakeUI.details.back().ends_with(kAnotherLauncher)) << fakeUI.details.back();
    } else {
      EXPECT_FALSE(r.replaced);
      EXPECT_TRUE(r.err.text().starts_with(kNewLauncherDidNotStart)) << r.err.text();
      EXPECT_TRUE(instanceHeld(l->base));
      releaseInstance();
      // After releasing, the lock must be free, which proves that the lock seen just before was
      // this launcher's own.
      EXPECT_FALSE(instanceHeld(l->base)) << "held, but not by this launcher";
    }
    // The late launcher lets go before this one does, so the next case starts with the folder
    // free.
    late.reset();
    releaseInstance();
  }
}

// Each file holds its own suffix as text, so exe's content after restoreLauncher shows which file
// ended up there. .old wins over .new, and an exe that is present stays untouched.
TEST(RestoreLauncher, PutsBackTheLauncherAKilledSwapLeftMissing) {
  struct Case {
    const char* name;
    std::vector<const char*> present;  // suffixes of the files found at start ("" is the exe)
    std::string exeAfter;
  };
  const Case cases[] = {
      {"the old one beside the new one", {".old", ".new"}, ".old"},
      {"only the old one", {".old"}, ".old"},
      {"only the new one", {".new"}, ".new"},
      {"the launcher is there", {"", ".old", ".new"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::filesystem::path exe = dir / "MorvaneLauncher.exe";
    auto named = [&](const char* suffix) {
      std::filesystem::path p = exe;
      p += suffix;
      return p;
    };
    for (const char* suffix : c.present) ASSERT_FALSE(writeFile(named(suffix), suffix));
    restoreLauncher(exe);
    EXPECT_EQ(*readFile(exe), c.exeAfter);
  }
}

TEST_F(SelfUpdate, WindowModeStartsTheNewLauncherWithTheSameArguments) {
  // The non-ASCII UTF-8 bytes check that arguments pass through byte for byte.
  std::vector<std::string> args = {"-url", "http://h/\xc3\xa9", "-yes"};
  setProcessArgs(args);
  windowMode = true;
  processes.whileRunning = [&](const ProcessCommand&) { markLauncherUp(exe()); };
  SelfUpdateResult r = selfUpdate(engine(), m);
  // The arguments are reset so later tests do not see them.
  setProcessArgs({});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.replaced);
  auto started = processes.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, exe());
  EXPECT_EQ(started[0].args, args);
  EXPECT_TRUE(started[0].detachStdio);
  EXPECT_TRUE(processes.ran().empty());
}

TEST_F(SelfUpdate, PauseInTheMiddleResumesWithARange) {
  Pauser pause;
  test::PauseWatchUI watch(pause);
  pauseSwitch = &pause;
  sink = &watch;
  // The server stops sending after 100000 bytes until release() is called.
  server.holdAfter("objects/" + m.launcher->sha256, 100000);
  SelfUpdateResult r;
  std::thread worker([&] { r = selfUpdate(engine(), m); });
  ASSERT_TRUE(server.waitHeld());
  // Pause once the first bytes are in <exe>.new, so the resume has something to continue from.
  for (int i = 0; i < 500; ++i) {
    auto st = statFile(withSuffix(".new"));
    if (st && st->size >= 100000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pause.set(true);
  server.release();
  // Waits until the UI reports the download as paused before resuming.
  watch.held.wait();
  pause.set(false);
  worker.join();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(readText(exe()), newBytes);
  auto reqs = objectRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // Requests are logged as "<hash>|<Range>": the first has no range, and the resume asks for bytes
  // from where .new stopped.
  EXPECT_EQ(reqs[0], m.launcher->sha256 + "|");
  EXPECT_TRUE(reqs[1].starts_with(m.launcher->sha256 + "|bytes=")) << reqs[1];
}

// The parent is ended only when its path matches this launcher or its .old, ignoring letter case.
// Only then does closeOldLauncher return a joinable thread that removes .old; other parents are
// left running and .old stays.
TEST(CloseOldLauncher, EndsOnlyTheLauncherOfThisFolder) {
  test::TempDir dir;
  test::FakeClock clock;
  const std::filesystem::path exe = dir / "MorvaneLauncher.exe";
  std::filesystem::path old = exe;
  old += ".old";
  struct Case {
    const char* name;
    std::filesystem::path parent;
    bool ended;
  };
  const Case cases[] = {
      {"the old launcher, running from its renamed file", dir / "MorvaneLauncher.exe.old", true},
      {"the launcher, other letter case", dir / "MORVANELAUNCHER.EXE", true},
      {"the desktop shell", dir / "explorer.exe", false},
      {"a launcher of another folder", dir / "other" / "MorvaneLauncher.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeFile(old, "old"));
    bool ended = false;
    auto opener = [&]() -> Result<ParentProcess> {
      // A ParentProcess pairs the parent's path with the callback that ends it.
      return ParentProcess{c.parent, [&] { ended = true; }};
    };
    std::thread removal = closeOldLauncher(exe, opener, clock);
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(removal.joinable(), c.ended);
    if (removal.joinable()) removal.join();
    EXPECT_EQ(std::filesystem::exists(old), !ended);
  }
  // No .old: the parent is not even looked at.
  std::filesystem::remove(old);
  bool opened = false;
  // Without .old there is nothing to close, so the opener is never called.
  std::thread none = closeOldLauncher(
      exe,
      [&]() -> Result<ParentProcess> {
        opened = true;
        return fail(Error::make("x"));
      },
      clock);
  EXPECT_FALSE(none.joinable());
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace mk
