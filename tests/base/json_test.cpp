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

}  // namespace
}  // namespace mk::json
