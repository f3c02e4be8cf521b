#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mk::json {
namespace {

TEST(JsonReader, MatchesKeysExactlyOrIgnoringAsciiCase) {
  struct Case {
    const char* name;
    const char* key;
    KeyMatch want;
  } cases[] = {
      {"size", "size", KeyMatch::Exact},
      {"Size", "size", KeyMatch::Folded},
      {"SHA256", "sha256", KeyMatch::Folded},
      {"url", "URL", KeyMatch::Folded},
      {"sizes", "size", KeyMatch::None},
      {"", "size", KeyMatch::None},
      {"", "", KeyMatch::Exact},
      // Only ASCII letters fold: not "@" against "`", nor letters beyond ASCII.
      {"@", "`", KeyMatch::None},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", KeyMatch::None},
  };
  for (const auto& c : cases) EXPECT_EQ(matchKey(c.name, c.key), c.want) << c.name << " " << c.key;
}

std::string nested(char open, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open == '[' ? "[" : R"({"a":)";
  text += "1";
  for (int i = 0; i < depth; ++i) text += open == '[' ? ']' : '}';
  return text;
}

TEST(JsonReader, RefusesNestingDeeperThanTheLimit) {
  rapidjson::Document doc;
  for (char open : {'[', '{'}) {
    EXPECT_TRUE(parse(doc, nested(open, kMaxDepth)).ok()) << open;
    Error err = parse(doc, nested(open, kMaxDepth + 1));
    ASSERT_FALSE(err.ok()) << open;
    // The offset is the one just past the bracket that goes too deep.
    std::size_t offset = open == '[' ? 65 : 64 * 5 + 1;
    EXPECT_EQ(err.text(), "invalid JSON at offset " + std::to_string(offset) +
                              ": nesting deeper than 64 levels");
  }
  // Deep enough to run the parser out of stack without the limit.
  Error err = parse(doc, std::string(4 << 20, '['));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "invalid JSON at offset 65: nesting deeper than 64 levels");
  // A refused document leaves no value behind, and the next one parses as before.
  ASSERT_TRUE(parse(doc, R"({"url":"u","x":[[{}]]})").ok());
  EXPECT_EQ(member(doc, "url")->GetString(), std::string("u"));
  EXPECT_FALSE(parse(doc, "[1,").ok());
}

}  // namespace
}  // namespace mk::json
