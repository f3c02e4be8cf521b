#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/sha256.hpp"

namespace mk {
namespace {

TEST(Human, Boundaries) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 KB"},
      {1023, "0 KB"},
      {1048575, "1023 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {-5000, "-4 KB"},
      {1572864, "1.5 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

TEST(Quote, EscapesLikeTheGoVerb) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"a/../b", R"("a/../b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(ToValidUtf8, ReplacesEachStrayByteAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"caf\xc3\xa9 \xf0\x9d\x84\x9e", "caf\xc3\xa9 \xf0\x9d\x84\x9e"},
      {"C:\\Games\\\xe9t\xe9", "C:\\Games\\\xef\xbf\xbdt\xef\xbf\xbd"},  // Latin-1 bytes
      {"\xc3", "\xef\xbf\xbd"},                                          // cut short
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},          // a surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                          // overlong "/"
      {std::string("nul\0end", 7), std::string("nul\0end", 7)},
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.want) << quote(c.in);
}

TEST(TerminalSafe, ShowsControlsAndKeepsText) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"1.4.0 \"Gl\xc3\xa4nzend\" \\o/", "1.4.0 \"Gl\xc3\xa4nzend\" \\o/"},
      {"\x1b]0;pwned\x07title", R"(\x1b]0;pwned\atitle)"},         // OSC: set the title
      {"\x1b]52;c;ZXZpbA==\x1b\\", R"(\x1b]52;c;ZXZpbA==\x1b\)"},  // OSC 52: the clipboard
      {"\x1b[2J\x1b[31mred", R"(\x1b[2J\x1b[31mred)"},             // CSI: clear, colour
      {"\xc2\x9b"
       "31m",
       R"(\u009b31m)"},  // the one-byte CSI, as UTF-8
      {"\x9b"
       "31m",
       R"(\x9b31m)"},  // ... and as a bare byte
      {"one\rtwo\nthree", R"(one\rtwo\nthree)"},
      {"abc\xe2\x80\xae"
       "cba",
       R"(abc\u202ecba)"},  // right-to-left override
  };
  for (const auto& c : cases) EXPECT_EQ(terminalSafe(c.in), c.want) << quote(c.in);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("a", 1);
  h.update("bc", 2);
  EXPECT_EQ(toHex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The state is ready for a new message after finish.
  h.update("abc", 3);
  EXPECT_EQ(toHex(h.finish()), sha256Hex("abc"));
}

TEST(JsonWriter, IndentOrderAndEscaping) {
  json::Writer w(true);
  w.beginObject().key("url").string("https://x/<a>&b").key("list").beginArray().endArray();
  w.key("n").int64(-3).key("on").boolean(true).endObject();
  EXPECT_EQ(w.str(),
            "{\n  \"url\": \"https://x/\\u003ca\\u003e\\u0026b\",\n  \"list\": [],\n"
            "  \"n\": -3,\n  \"on\": true\n}");
  json::Writer c(false);
  c.beginObject().key("a").beginObject().key("size").int64(1).endObject().endObject();
  EXPECT_EQ(c.str(), R"({"a":{"size":1}})");
}

TEST(JsonReader, ExactKeyWinsOverFoldedKey) {
  rapidjson::Document doc;
  ASSERT_TRUE(json::parse(doc, R"({"Size": 1, "size": 2, "URL": "u"})").ok());
  std::int64_t size = 0;
  std::string url;
  EXPECT_FALSE(json::readInt64(doc, "size", size));
  EXPECT_FALSE(json::readString(doc, "url", url));
  EXPECT_EQ(size, 2);
  EXPECT_EQ(url, "u");
  ASSERT_TRUE(json::parse(doc, R"({"size": 1.5, "big": 9223372036854775808})").ok());
  EXPECT_TRUE(json::readInt64(doc, "size", size));
  EXPECT_TRUE(json::readInt64(doc, "big", size));
  EXPECT_FALSE(json::parse(doc, R"({"a": 1} x)").ok());
}

}  // namespace
}  // namespace mk

namespace mk {
namespace {

// Every spelling of a name that the Unicode simple case mappings allow has one key.
TEST(FoldCase, OneKeyForEveryCaseOfEveryScript) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Game/DATA.pak", "game/data.pak"},
      {"C:\\Games\\MORVANE", "c:\\games\\morvane"},
      {"\u0130\u0131Ii", "iiii"},                                // dotted and dotless I
      {"\u01c4\u01c5\u01c6", "\u01c6\u01c6\u01c6"},              // Latin Extended-B: DŽ, Dž, dž
      {"\u01f1\u01b7\u0241", "\u01f3\u0292\u0242"},              // DZ, ezh, glottal stop
      {"\u0531\u0556", "\u0561\u0586"},                          // Armenian
      {"\u10a0\u1c90\u10d0", "\u2d00\u10d0\u10d0"},              // Georgian: Asomtavruli, Mtavruli
      {"\u13a0\uab70\u13f8\u13f0", "\u13a0\u13a0\u13f0\u13f0"},  // Cherokee
      {"\u0418\u0413\u0420\u0410", "\u0438\u0433\u0440\u0430"},  // ИГРА
      {"\u00c9T\u00c9", "\u00e9t\u00e9"},
      {"\u03a3\u03c2\u03c3", "\u03c3\u03c3\u03c3"},  // sigma, final sigma
      {"\u212a\u00b5", "k\u03bc"},                   // Kelvin sign, micro sign
      {"\u0490\u0406", "\u0491\u0456"},              // Ukrainian
      {"\u1e9e\u00df", "\u00df\u00df"},              // sharp s stays one letter
      {"\uff21\u0531\u10a0", "\uff41\u0561\u2d00"},  // full width, Armenian, Georgian
      {"\U00010400", "\U00010428"},                  // Deseret
      {"\uab70", "\u13a0"},                          // Cherokee folds to capitals
      {"\u00e9\u4e2d", "\u00e9\u4e2d"},
      {"A\xFF\xC3", "a\xFF\xC3"},  // not UTF-8: kept
  };
  for (const auto& c : cases) EXPECT_EQ(foldCase(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mk
