/*
 * Tests InlineString with an inline capacity of 8 across the lengths in kTexts. It covers copy and
 * move between inline and heap states, assignment from itself and from other string types, and
 * comparison and ordering as plain text.
 */
#include "base/inline_string.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>

namespace mk {
namespace {

using Small = InlineString<8>;

// Lengths around the inline capacity: empty, inline, exactly full, one over, far over.
const std::string kTexts[] = {"", "ab", "01234567", "012345678", std::string(40, 'x') + "end"};

TEST(InlineString, EveryPairCopiesAndMovesBetweenInlineAndHeap) {
  // The five lengths 0, 2, 8, 9 and 43 give 25 source and target pairs. That exercises inline to
  // heap, heap to inline and same-kind transitions.
  for (const std::string& from : kTexts) {
    for (const std::string& to : kTexts) {
      SCOPED_TRACE(from + " -> " + to);
      Small source(from);
      Small copied(to);
      copied = source;
      EXPECT_EQ(copied, from);
      EXPECT_EQ(source, from);
      // A copy owns its own bytes.
      if (!from.empty()) {
        EXPECT_NE(copied.data(), source.data());
      }

      Small moved(to);
      moved = std::move(source);
      EXPECT_EQ(moved, from);
      EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
      Small built(std::move(moved));
      EXPECT_EQ(built.view(), from);
      EXPECT_EQ(built.size(), from.size());
      EXPECT_EQ(built.str(), from);
    }
  }
}

TEST(InlineString, AssignsFromItsOwnTextAndFromEveryStringType) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    Small s(text);
    const Small& alias = s;
    s = alias;
    EXPECT_EQ(s, text);
    // The tail of its own text, which may lie on the heap it replaces.
    if (!text.empty()) {
      s.assign(s.data() + 1, s.size() - 1);
      EXPECT_EQ(s, text.substr(1));
    }
  }
  Small s;
  EXPECT_TRUE(s.empty());
  s = std::string(20, 'y');
  EXPECT_EQ(s, std::string(20, 'y'));
  s = "lit";
  EXPECT_EQ(s, "lit");
  s = std::string_view("view");
  EXPECT_EQ(s, "view");
  s = {};
  EXPECT_TRUE(s.empty());
}

TEST(InlineString, ComparesAndOrdersAsItsText) {
  Small a("abc"), b("abd"), longer(std::string(30, 'a'));
  EXPECT_EQ(a, Small("abc"));
  EXPECT_EQ(a, std::string("abc"));
  EXPECT_EQ(std::string_view("abc"), a);
  EXPECT_NE(a, b);
  EXPECT_NE(a, "ab");
  EXPECT_LT(a, b);
  // Ordering is by characters, not by length. The 30-character run of a sorts before abc because a
  // comes before b at the second position, so it is also the set's first element.
  EXPECT_LT(longer, a);
  EXPECT_GT(std::string("abe"), b);
  std::set<Small> sorted{b, longer, a};
  EXPECT_EQ(*sorted.begin(), longer);
  EXPECT_TRUE(sorted.contains(std::string("abc")));
  EXPECT_EQ("objects/" + a + ".gz", "objects/abc.gz");
  EXPECT_EQ(fmt::format("[{}]", longer), "[" + std::string(30, 'a') + "]");
}

}  // namespace
}  // namespace mk
