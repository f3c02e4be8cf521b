/*
 * Drives runCommand with argument lists and captures its exit code and both output streams. Exit
 * code 2 marks usage errors, 1 marks failures while running and 0 marks success. The chunks
 * command is checked against a fixed listing for a generated stream, and parseSize against byte
 * counts with and without binary suffixes.
 */
#include "release/commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/clock.hpp"
#include "release/fixture.hpp"
#include "release/options.hpp"

namespace mk::release::test {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

// Runs one command with its output and errors captured in string streams, using the system clock.
Outcome run(std::vector<std::string> args) {
  std::ostringstream o, e;
  Console io{o, e, false, nullptr, systemClock()};
  int code = runCommand(args, io);
  return {code, o.str(), e.str()};
}

class CommandsTest : public ReleaseTest {};

// The chunker's check vector: byte i is the top byte of the (i+1)-th MMIX LCG state.
TEST_F(CommandsTest, ChunksPrintsTheCheckVectorOfTheChunker) {
  std::string bytes;
  bytes.resize(12582912);  // 12 MiB of zero bytes, filled below
  std::uint64_t s = 0;
  // Each byte is the top 8 bits of the next LCG state. The printed chunk lengths 817697 + 8325141
  // + 2847047 + 593027 add up to 12582912, the whole stream.
  for (char& b : bytes) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<char>(s >> 56);
  }
  put(root_ / "stream.bin", bytes);
  Outcome r = run({"chunks", (root_ / "stream.bin").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "817697 6d02982ee86b2fbf20bd5e38e1749c90ca203b4b54021dbf3a4e6749e7885150\n"
            "8325141 6887aee73d66637d8c4b8dee1ef2c17d8ffe46f9c76eb00e415eca54ba98bd23\n"
            "2847047 ee8f02093a694b28af78f44cf82b5c7e8b8ccbf4e26d5160eaf0eb30cd79732f\n"
            "593027 b6b3ce2601223aafccb82fa5cce489c93537ba6e718e1bb645fd7010b3198e4b\n");
}

TEST_F(CommandsTest, ExitCodesForUsageErrorsFailuresAndHelp) {
  put(root_ / "game" / "game.exe", "exe");
  const std::string game = (root_ / "game").string();
  const std::string dl = (root_ / "dl").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errPart;
  };
  // The cases run in order against the same folders, so verify of dl fails before the publish case
  // writes there and succeeds after it.
  const std::vector<Case> cases{
      {{}, 2, "usage: morvane-release <command>"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"publish", "--game", game, "--out", dl, "--version", "1"}, 2, "--exe is required"},
      {{"publish", "--bogus"}, 2, "unknown option --bogus"},
      {{"publish", "--game"}, 2, "option --game needs a value"},
      {{"publish", "--game", game, "--game", game}, 2, "given more than once"},
      {{"publish", "--game=" + game, "--out", dl, "--version", "1", "--exe", "a\\b.exe"},
       2,
       "must be a path inside the game folder"},
      {{"publish", "--game", game, "--out", dl, "--version", "1", "--exe", "game.exe",
        "--chunk-threshold", "lots"},
       2,
       "is not a size"},
      {{"publish", "--game", game + "-missing", "--out", dl, "--version", "1", "--exe", "game.exe"},
       1,
       "is not a folder"},
      {{"verify"}, 2, "give exactly one download folder"},
      {{"verify", dl}, 1, "manifest.json"},
      {{"chunks", game + "/none"}, 1, "none"},
      {{"serve", dl, "--port", "99999"}, 2, "is not a port number"},
      {{"publish", "--game", game, "--out", dl, "--version", "1", "--exe", "game.exe",
        "--chunk-threshold=1k", "--arg", "-a", "--arg=-b"},
       0,
       ""},
      {{"verify", dl}, 0, ""},
      {{"publish", "--help"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // An empty errPart always matches, so the success cases check only the exit code.
    EXPECT_NE((r.err + r.out).find(c.errPart), std::string::npos) << r.err;
  }
}

TEST(ParseSize, AcceptsBytesAndBinarySuffixes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // 16 << 20 is 16777216 bytes. 9999999999999999 GiB is about 1.07e25 bytes, beyond int64_t, so it
  // must be refused, just like fractions, signs and missing digits.
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"1024", 1024},
                                         {"16MiB", 16 << 20},
                                         {"16m", 16 << 20},
                                         {"2K", 2048},
                                         {"1GiB", std::int64_t{1} << 30},
                                         {"", std::nullopt},
                                         {"MiB", std::nullopt},
                                         {"1.5M", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"9999999999999999G", std::nullopt}}) {
    EXPECT_EQ(parseSize(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace mk::release::test
