/*
 * Tests runConsole against the engine fixture's local server, capturing its output in a string.
 * The cases cover release notes printed once per version, the retry waits when the server cannot
 * be reached (with and without an installed release), and a wrong password ending the run without
 * a wait. printNotes is also tested on its own for headings, version filtering and escaping of
 * control characters.
 */
#include "console/run_console.hpp"

#include "engine/engine_fixture.hpp"
#include "engine/notes.hpp"

namespace mk {
namespace {

// SetUp publishes release 3 with one note and an older history entry for release 2.
class RunConsole : public test::EngineTest {
 protected:
  std::string out;
  manifest::Manifest m;
  void SetUp() override {
    EngineTest::SetUp();
    m.version = "3";
    m.date = "2026-12-01";
    m.exe = "game.exe";
    m.notes = {"New bridge"};
    m.history = {{"2", "", {"Old fix"}}};
    m.files = {wholeFile("game.exe", "program")};
    server.setManifest(manifest::encode(m));
  }
  Error run(bool noPlay = true) {
    auto code = runConsole(engine(), noPlay, false, [this](std::string_view t) { out += t; });
    // Success becomes an empty Error, so ASSERT_FALSE(run()) means the run succeeded.
    return code ? Error() : code.error();
  }
};

TEST_F(RunConsole, SuccessPrintsNewNotesAndRecordsThem) {
  // With release 2 marked as seen, only the notes of 3 are printed, and 3 is then recorded as
  // seen. That is why the second run prints nothing.
  markSeen(*l, "2");
  ASSERT_FALSE(run());
  EXPECT_EQ(out, "\nWhat's new in 3 (2026-12-01):\n  - New bridge\n");
  EXPECT_EQ(seenVersion(*l), "3");
  out.clear();
  ASSERT_FALSE(run());
  EXPECT_EQ(out, "");
}

TEST_F(RunConsole, UnreachableWithAnInstalledReleaseFallsBackAfterOneRetry) {
  // This first run installs release 3, which gives the later run something to fall back to.
  ASSERT_FALSE(run());
  out.clear();
  // Nothing listens on this port any more.
  EXPECT_FALSE(l->settings.change([&](Config& c) { c.url = "http://127.0.0.1:1"; }));
  Error err = run(false);
  // The fallback starts the installed game; under test it may or may not start, but the
  // messages and the single 5 s wait are what the player sees.
  EXPECT_TRUE(out.find("Trying again in 5 seconds...\n") != std::string::npos) << out;
  EXPECT_TRUE(out.find("\nCouldn't update (can't reach the download server") != std::string::npos);
  EXPECT_TRUE(out.find(").\nStarting the version you have, 3.\n") != std::string::npos);
  EXPECT_EQ(sleptSeconds().front(), 5);
  (void)err;
}

TEST_F(RunConsole, UnreachableWithoutInstallUsesTheWholeSchedule) {
  EXPECT_FALSE(l->settings.change([&](Config& c) { c.url = "http://127.0.0.1:1"; }));
  Error err = run(false);
  EXPECT_TRUE(is(err, kErrUnreachable));
  // With nothing installed, every wait in the schedule is used before the run gives up.
  std::vector<long> want = {5, 15, 30, 60, 120};
  EXPECT_EQ(sleptSeconds(), want);
  EXPECT_EQ(out.find("Trying again in 120 seconds...\n") != std::string::npos, true);
}

TEST_F(RunConsole, WrongPasswordIsNotRetried) {
  server.requirePassword("s3cret");
  fakeUI.answers = {std::nullopt};
  Error err = run(false);
  EXPECT_TRUE(is(err, kErrWrongPassword));
  // A wrong password ends the run at once, with no wait and no output.
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(out, "");
}

TEST(PrintNotes, HeadingsWithAndWithoutDate) {
  manifest::Manifest m;
  m.version = "3";
  m.notes = {"a", "b"};
  // Only versions newer than the seen one are printed: after "1" these are 3 and 2, and the date
  // is shown in parentheses only where one is given.
  m.history = {{"2", "May", {"c"}}, {"1", "", {}}, {"0", "", {"d"}}};
  std::string out;
  printNotes(m, "1", [&](std::string_view t) { out += t; });
  EXPECT_EQ(out, "\nWhat's new in 3:\n  - a\n  - b\n\nWhat's new in 2 (May):\n  - c\n");
  out.clear();
  printNotes(m, "3", [&](std::string_view t) { out += t; });
  EXPECT_EQ(out, "");
}

TEST(PrintNotes, EscapeSequencesFromTheServerPrintHarmlessly) {
  manifest::Manifest m;
  m.version = "2\x1b]0;owned\x07";
  m.date = "\x1b[2J";
  m.notes = {"\x1b]52;c;cm0gLXJmIH4=\x1b\\", "plain"};
  std::string out;
  printNotes(m, "", [&](std::string_view t) { out += t; });
  EXPECT_EQ(out,
            "\nWhat's new in 2\\x1b]0;owned\\a (\\x1b[2J):\n"
            "  - \\x1b]52;c;cm0gLXJmIH4=\\x1b\\\n"
            "  - plain\n");
  // Every ESC byte must come out in its escaped text form, so none reaches the terminal.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace mk
