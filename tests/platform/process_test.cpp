/*
 * Checks quoteWindowsArg: it quotes only when needed, escapes inner quotes, and doubles
 * backslashes only before a quote, including the closing one.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

namespace mk {
namespace {

TEST(QuoteWindowsArg, FollowsTheRuntimeParsingRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\Games\)", R"(C:\Games\)"},
      {R"(C:\My Games\)", R"("C:\My Games\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mk
