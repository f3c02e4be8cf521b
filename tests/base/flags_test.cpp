/*
 * Tests FlagSet through a Flags fixture that binds one text option and four boolean options. It
 * covers the spellings FlagSet accepts, where it stops reading flags, the outcome and message for
 * help and errors, and the usage text.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace mk {
namespace {

struct Flags {
  std::string url;
  // yes starts true, so -yes=false shows an explicit value overriding a default.
  bool noPlay = false, pause = false, console = false, yes = true;
  FlagSet set{"MorvaneLauncher"};
  Flags() {
    set.text("url", &url, "download folder URL");
    set.boolean("no-play", &noPlay, "update only");
    set.boolean("pause", &pause, "wait for Enter");
    set.boolean("console", &console, "use the text console");
    set.boolean("yes", &yes, "start without waiting");
  }
};

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    bool noPlay, console, yes;
  } cases[] = {
      {{}, "", false, false, true},
      {{"-url", "https://a/b"}, "https://a/b", false, false, true},
      {{"--url=https://a/b", "-console"}, "https://a/b", false, true, true},
      {{"-url", "-console"}, "-console", false, false, true},  // a text flag takes the next arg
      {{"-no-play", "-yes=false"}, "", true, false, false},
      {{"-console", "true", "-no-play"}, "", false, true, true},  // stops at "true"
      {{"--", "-console"}, "", false, false, true},
      {{"-console=1", "game.exe", "-no-play"}, "", false, true, true},
  };
  // Each case builds a fresh Flags, so values never carry over between cases. Parsing ends at the
  // first non-flag argument or at --, leaving the rest unread. A boolean takes a value only in the
  // = form.
  for (const auto& c : cases) {
    Flags f;
    auto r = f.set.parse(c.args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::Ok) << r.message;
    EXPECT_EQ(f.url, c.url);
    EXPECT_EQ(f.noPlay, c.noPlay);
    EXPECT_EQ(f.console, c.console);
    EXPECT_EQ(f.yes, c.yes);
  }
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
      {{"-bogus"}, FlagSet::Outcome::Error, "flag provided but not defined: -bogus"},
      {{"-url"}, FlagSet::Outcome::Error, "flag needs an argument: -url"},
      {{"-console=yes"},
       FlagSet::Outcome::Error,
       "invalid boolean value \"yes\" for -console: parse error"},
      {{"---x"}, FlagSet::Outcome::Error, "bad flag syntax: ---x"},
  };
  // For help the expected message is empty; for errors it is the exact text.
  for (const auto& c : cases) {
    Flags f;
    auto r = f.set.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
  Flags f;
  std::string usage = f.set.usage();
  // The usage puts a text flag's type after its name and the description on the next line after a
  // tab. It also marks a true default.
  EXPECT_NE(usage.find("  -url string\n    \tdownload folder URL\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("-yes\n    \tstart without waiting (default true)\n"), std::string::npos);
}

}  // namespace
}  // namespace mk
