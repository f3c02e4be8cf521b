/*
 * Checks log rotation and the start line written by startLog, using the launcher fixture's folder
 * and a guard that puts standard error back after each start. Each round fills launcher.log with a
 * given size, starts the log, writes one line, then reads back only the text added by this round.
 */
#include "window/log_file.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "engine/launcher_fixture.hpp"
#include "platform/logger.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace mk {
namespace {

// startLog points the process's standard error at the log; the test puts it back.
class StderrGuard {
 public:
#ifdef _WIN32
  // Keeps the handle that was standard error before startLog redirects it.
  StderrGuard() : saved_(GetStdHandle(STD_ERROR_HANDLE)) {}
  // Restores the saved handle so later output does not keep going to the log.
  ~StderrGuard() { SetStdHandle(STD_ERROR_HANDLE, saved_); }

 private:
  HANDLE saved_;
#else
  // dup gives a second descriptor for the current standard error, which survives startLog's
  // redirection of descriptor 2.
  StderrGuard() : saved_(::dup(2)) {}
  // dup2 puts the copy back on descriptor 2, and close then releases the copy so each guard leaves
  // no descriptor behind.
  ~StderrGuard() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
#endif
};

class LogFile : public test::LauncherTest {
 protected:
  // Clears the sink and prefix so later tests do not write into this test's log.
  void TearDown() override {
    setLogSink(nullptr);
    setLogPrefix("");
  }
};

TEST_F(LogFile, RotatesOnlyPastOneMebibyteAndWritesTheStartLine) {
  auto l = make();
  for (std::int64_t size : {kLogRotateSize, kLogRotateSize + 1}) {
    SCOPED_TRACE(size);
    // The last round's log is closed first: Windows replaces no file that is still open.
    setLogSink(nullptr);
    // Removes the backup left by an earlier round, so the exists check below reflects this round
    // only.
    std::filesystem::remove(dir / "launcher.log.old");
    // A file exactly at kLogRotateSize must stay in place; one byte more must be moved to
    // launcher.log.old.
    ASSERT_FALSE(writeFile(dir / "launcher.log", std::string(static_cast<std::size_t>(size), 'x')));
    {
      // The guard's scope ends before the log is read, so standard error is restored first.
      StderrGuard guard;
      startLog(*l);
      logParts("another launcher is", "here");
    }
    bool rotated = size > kLogRotateSize;
    EXPECT_EQ(std::filesystem::exists(dir / "launcher.log.old"), rotated);
    std::string text = readText(dir / "launcher.log");
    // Without rotation the old 'x' bytes remain at the front, so the new lines start at offset
    // size; after rotation the file holds only new text.
    std::string added = rotated ? text : text.substr(static_cast<std::size_t>(size));
    std::regex line(R"(\[\d+\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(added, m, line)) << added;
    EXPECT_EQ(m[1], "Morvane: Kelbrin launcher, window mode, in " + pathText(dir.path()));
    EXPECT_NE(added.find(" another launcher is here\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace mk
