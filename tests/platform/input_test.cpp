/*
 * Tests LineReader, which splits a reader's stream into lines. Each line comes back with its
 * ending and a flag that is true only when the line ended in a newline. A read error ends the
 * current line with the text gathered so far and is kept for error().
 */
#include "platform/input.hpp"

#include <gtest/gtest.h>

#include "support/readers.hpp"

namespace mk {
namespace {

using test::StringReader;

TEST(LineReader, SplitsLinesAndKeepsEndings) {
  // Small steps make lines span several reads.
  LineReader in(std::make_shared<StringReader>("secret\r\n\nlast without end", 3));
  EXPECT_EQ(in.readLine(), std::make_pair(std::string("secret\r\n"), true));
  EXPECT_EQ(in.readLine(), std::make_pair(std::string("\n"), true));
  EXPECT_EQ(in.readLine(), std::make_pair(std::string("last without end"), false));
  EXPECT_EQ(in.readLine(), std::make_pair(std::string(), false));
  EXPECT_FALSE(in.error());
}

TEST(LineReader, LinesLongerThanTheBufferArriveWhole) {
  // The line is twice the buffer size plus 10 bytes, so it needs several refills before its
  // newline is found.
  std::string longLine(LineReader::kBufferSize * 2 + 10, 'x');
  LineReader in(std::make_shared<StringReader>(longLine + "\nnext\n"));
  EXPECT_EQ(in.readLine().first, longLine + "\n");
  EXPECT_EQ(in.readLine().first, "next\n");
}

TEST(LineReader, ReadErrorEndsTheLineWithWhatCame) {
  Error broken = Error::make("broken pipe");
  LineReader in(std::make_shared<StringReader>("half", SIZE_MAX, broken));
  auto [text, ok] = in.readLine();
  EXPECT_EQ(text, "half");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(is(in.error(), broken));
}

}  // namespace
}  // namespace mk
