/*
 * Tests the text that ConsoleUi writes through its output callback, and the password prompt that
 * reads lines from an in-memory reader. A progress line starts with a carriage return and has no
 * newline, so the next status, detail or prompt first writes a newline to close it.
 */
#include "console/console_ui.hpp"

#include <gtest/gtest.h>

#include "support/readers.hpp"

namespace mk {
namespace {

// in is declared before ui because ui is built from it. The lambda appends to out, which already
// exists by then.
struct Console {
  std::string out;
  std::shared_ptr<LineReader> in;
  ConsoleUi ui;
  explicit Console(std::string input = "")
      : in(std::make_shared<LineReader>(std::make_shared<test::StringReader>(std::move(input)))),
        ui(in, [this](std::string_view t) { out += t; }) {}
};

TEST(ConsoleUI, ProgressLineFormat) {
  // A speed of 0 leaves out the rate. A total of 0 shows 100%.
  struct Case {
    std::int64_t got, total, speed;
    const char* want;
  } cases[] = {
      {1572864, 3145728, 524288, "\r   50.0%  1.5 MB of 3.0 MB, 512 KB/s   "},
      {1572864, 3145728, 0, "\r   50.0%  1.5 MB of 3.0 MB   "},
      {0, 0, 0, "\r  100.0%  0 KB of 0 KB   "},
      {3145728, 3145728, 2147483648, "\r  100.0%  3.0 MB of 3.0 MB, 2.00 GB/s   "},
  };
  for (const auto& c : cases) {
    Console con;
    con.ui.progress(c.got, c.total, c.speed);
    EXPECT_EQ(con.out, c.want);
  }
}

TEST(ConsoleUI, LinesCloseAnOpenProgressLine) {
  Console con;
  con.ui.status("Checking for updates");
  con.ui.status("Checking game files");
  con.ui.progress(1, 2, 0);
  con.ui.detail("a.pak: paused");
  con.ui.status("Up to date (2)");
  EXPECT_EQ(con.out,
            "Checking for updates\nChecking game files\n\r   50.0%  0 KB of 0 KB   \n"
            "  a.pak: paused\nUp to date (2)\n");
}

TEST(ConsoleUI, PasswordPrompt) {
  Console con(" hunter2 \r\nsecond\n");
  con.ui.progress(1, 2, 0);
  // Passing true first prints the "didn't work" line. The answer keeps its spaces and its line
  // ending.
  auto [text, ok] = con.ui.askPassword(true);
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, " hunter2 \r\n");
  EXPECT_EQ(con.out,
            "\r   50.0%  0 KB of 0 KB   \nThat password didn't work.\n\nDownload password: ");
  con.out.clear();
  EXPECT_EQ(con.ui.askPassword(false), (std::pair<std::string, bool>{"second\n", true}));
  EXPECT_EQ(con.out, "\nDownload password: ");
  // Once the input runs out, the second member is false.
  EXPECT_FALSE(con.ui.askPassword(false).second);  // end of input
}

}  // namespace
}  // namespace mk
