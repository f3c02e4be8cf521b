// Starting the game from the window, and telling whether one runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "window/launcher_window.hpp"
#include "window/scheduler.hpp"
#include "window/window_fixture.hpp"

namespace mk {
namespace {

using test::release;

TEST(GameDetection, WhichProcessesCountAsTheGame) {
  // Paths are built with the platform's separator so that the same cases hold on Linux and on
  // Windows.
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  const std::string game = sep + "games" + sep + "kelbrin" + sep + "game";
  // The prefix ends in a separator, so the sibling folder "game2" does not match "game" as plain
  // text.
  const std::string prefix = game + sep;
  using Access = ProcessEntry::Access;
  // Per the cases, a process whose path can be read counts when it lies below the prefix, compared
  // without regard to case. A denied one counts when its name starts with the stem, and a launcher
  // or an empty stem never counts, nor does an unreadable path.
  struct Case {
    const char* name;
    ProcessEntry p;
    std::string stem;
    bool want;
  } cases[] = {
      {"in the folder", {7, "Game.exe", Access::Image, game + sep + "Game.exe"}, "game", true},
      {"letter case differs",
       {7, "GAME.EXE", Access::Image,
        sep + "Games" + sep + "Kelbrin" + sep + "Game" + sep + "G.exe"},
       "game",
       true},
      {"sibling folder Game2",
       {7, "Game.exe", Access::Image, game + "2" + sep + "Game.exe"},
       "game",
       false},
      {"elsewhere", {7, "Game.exe", Access::Image, sep + "tmp" + sep + "Game.exe"}, "game", false},
      {"this launcher", {1, "Game.exe", Access::Image, game + sep + "Game.exe"}, "game", false},
      {"another launcher",
       {7, "MorvaneLauncher.exe", Access::Image, game + sep + "MorvaneLauncher.exe"},
       "game",
       false},
      {"closed to us, named like the game", {7, "Game.exe", Access::Denied, ""}, "game", true},
      {"closed to us, name begins with the stem",
       {7, "gamepad.exe", Access::Denied, ""},
       "game",
       true},
      {"closed to us, other name", {7, "editor.exe", Access::Denied, ""}, "game", false},
      {"closed to us, no release installed", {7, "Game.exe", Access::Denied, ""}, "", false},
      {"closed to us, a launcher", {7, "morvanelauncher", Access::Denied, ""}, "morvane", false},
      {"path unreadable", {7, "Game.exe", Access::NoImage, ""}, "game", false},
  };
  for (const auto& c : cases) {
    // Passing 1 as our own id makes the "this launcher" case fail even though its path matches.
    EXPECT_EQ(countsAsGame(c.p, 1, prefix, c.stem), c.want) << c.name;
  }
}

TEST(GameDetection, StemAndPrefix) {
  struct Stem {
    const char* exe;
    const char* want;
  } stems[] = {
      {"bin/Game.exe", "game"}, {"Game", "game"}, {"bin\\Kel.Brin.EXE", "kel.brin"},
      {"bin.d/game", "game"},   {"", ""},
  };
  // As these cases show, exeStem drops the folders, split at "/" or "\\", and only the last
  // extension, then lowercases the rest. The dot in "bin.d/game" belongs to a folder, so "game"
  // keeps no extension.
  for (const auto& c : stems) EXPECT_EQ(exeStem(c.exe), c.want) << c.exe;

  const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
  const std::filesystem::path base = std::filesystem::path("x") / "Kelbrin";
  const std::string want = "x" + std::string(1, sep) + "kelbrin" + sep + "game" + sep;
  // The prefix is lowercase, resolves "." and "..", and ends in one separator even when the path
  // already ends in one.
  EXPECT_EQ(gameFolderPrefix(base / "Game"), want);
  EXPECT_EQ(gameFolderPrefix(base / "." / "sub" / ".." / "Game" / ""), want);
}

class PlayTest : public test::WindowTest {
 protected:
  // Each PlayTest starts with 0.2.3 installed and the scheduler ready.
  void SetUp() override {
    WindowTest::SetUp();
    installed(release("0.2.3"));
  }
  // What the worker does after a successful run.
  void installed(std::shared_ptr<const manifest::Manifest> m) {
    engine.installedRelease = m;
    scheduler().readyWith(m);
  }
};

TEST_F(PlayTest, StartsTheReleaseThenClosesTheWindow) {
  w->game().play();
  ASSERT_EQ(engine.games.size(), 1u);
  const ProcessCommand& cmd = engine.games[0].cmd;
  EXPECT_EQ(cmd.program, engine.gameFolder() / "bin" / "Game.exe");
  // "two words" stays a single argument rather than being split at its space.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-windowed", "two words"}));
  EXPECT_EQ(cmd.workDir, engine.gameFolder());
  EXPECT_TRUE(cmd.detachStdio);
  ViewState st = w->view().ready();
  EXPECT_EQ(st.phase, "playing");
  EXPECT_EQ(st.status, "Starting the game");
  EXPECT_FALSE(st.canPlay);
  // Without keepOpen there is exactly one sleep, the 1.5 s before the window closes.
  EXPECT_EQ(engine.fakeClock.sleeps(), (std::vector<Nanos>{std::chrono::milliseconds(1500)}));
  // The shell runs what play queued, which ends the window rather than minimising it.
  shell.runQueued();
  EXPECT_EQ(shell.terminated, 1);
  EXPECT_EQ(shell.minimized, 0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"started " + pathText(cmd.program)}));

  // Until the window is gone the game counts as running, and PLAY does nothing.
  EXPECT_TRUE(w->game().gameRunning());
  w->game().play();
  EXPECT_EQ(engine.games.size(), 1u);
}

TEST_F(PlayTest, NothingWithoutAnInstalledReleaseOrWhilePlayIsOff) {
  make();  // nothing installed in this window
  // canPlay is forced on with nothing installed, and is then forced off once a release is
  // installed; in neither case may the game start.
  w->view().set([](ViewState& s) { s.canPlay = true; });
  w->game().play();
  installed(release("0.2.3"));
  w->view().set([](ViewState& s) { s.canPlay = false; });
  w->game().play();
  EXPECT_TRUE(engine.games.empty());
  EXPECT_FALSE(w->game().gameRunning());
}

TEST_F(PlayTest, KeepOpenMinimisesAndTheGamesEndWakesTheWorker) {
  // With keepOpen the window is minimised instead, and play does not sleep.
  engine.settings.keepOpen = true;
  w->game().play();
  ASSERT_EQ(engine.games.size(), 1u);
  EXPECT_EQ(w->view().ready().status, "The game is running");
  shell.runQueued();
  EXPECT_EQ(shell.minimized, 1);
  EXPECT_EQ(shell.terminated, 0);
  EXPECT_TRUE(engine.fakeClock.sleeps().empty());
  EXPECT_TRUE(w->game().gameRunning());
  EXPECT_FALSE(woken());

  // Stands in for the game process ending: the game stops counting as running and the worker is
  // woken.
  engine.games[0].onExit();
  EXPECT_FALSE(w->game().gameRunning());
  EXPECT_TRUE(woken());
}

TEST_F(PlayTest, AGameThatEndsAtOnceIsStillSeenToEnd) {
  engine.settings.keepOpen = true;
  engine.exitAtOnce = true;
  // With exitAtOnce the game ends during play() itself; the worker is still woken, and only once.
  w->game().play();
  EXPECT_FALSE(w->game().gameRunning());
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());
}

TEST_F(PlayTest, WaitsForAnEarlierGameToClose) {
  int looks = 0;
  // The first eleven looks see a game. Each is followed by a one-second sleep, the twelfth look
  // finds none, and the start is followed by the 1.5 s sleep.
  running = [&] {
    ++looks;
    return looks <= 11 ? std::vector<ProcessEntry>{gameProcess()} : std::vector<ProcessEntry>{};
  };
  w->game().play();
  EXPECT_EQ(engine.games.size(), 1u);
  std::vector<Nanos> sleeps = engine.fakeClock.sleeps();
  ASSERT_EQ(sleeps.size(), 12u);  // ten seconds of waiting, then the 1.5 s before closing
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(1)), 11);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "a game from this folder is still open; waiting before starting another");
  EXPECT_EQ(lines[1].rfind("started ", 0), 0u);
}

TEST_F(PlayTest, GivesUpAfterAMinuteAndWakesTheWorker) {
  // The game never closes, so after sixty one-second sleeps play gives up without starting
  // anything.
  running = [&] { return std::vector<ProcessEntry>{gameProcess()}; };
  w->game().play();
  EXPECT_TRUE(engine.games.empty());
  EXPECT_EQ(engine.fakeClock.sleeps(), std::vector<Nanos>(60, std::chrono::seconds(1)));
  ViewState st = w->view().ready();
  EXPECT_EQ(st.phase, "playing");
  EXPECT_FALSE(st.canPlay);
  EXPECT_EQ(st.status, "The game is still open");
  EXPECT_EQ(st.detail, "Close it, then press PLAY.");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "a game from this folder is still open; waiting before starting another",
                "the game is still open after a minute; not starting another"}));
  EXPECT_TRUE(woken());
  // With no process left, gameRunning is false, since this window started no game.
  running = [] { return std::vector<ProcessEntry>(); };
  EXPECT_FALSE(w->game().gameRunning());
}

TEST_F(PlayTest, AFailedStartIsShownAndPlayComesBack) {
  // A failed start puts the window in the error phase with PLAY available again, and nothing is
  // logged.
  engine.gameError = Error::make("start bin/Game.exe: No such file or directory");
  w->game().play();
  ViewState st = w->view().ready();
  EXPECT_EQ(st.phase, "error");
  EXPECT_TRUE(st.canPlay);
  EXPECT_EQ(st.status, "Couldn't start the game");
  EXPECT_EQ(st.detail, "start bin/Game.exe: No such file or directory");
  EXPECT_FALSE(w->game().gameRunning());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace mk
