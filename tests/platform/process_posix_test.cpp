/*
 * Runs real programs through /bin/sh to check runProcess and startProcess. Arguments, the working
 * folder and the exit code must come back as given, and the exit callback fires only after the
 * program ends. A program that cannot start makes startProcess return an error and never calls its
 * callback.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/event.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

TEST(Process, RunsWithArgumentsAndWorkingFolderAndReportsExitCode) {
  test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  // With sh -c, "sh" becomes $0 and "one arg" becomes $1, so the file should hold the working
  // folder printed by pwd and then the argument with its space intact.
  ProcessCommand cmd{
      "/bin/sh",
      {"-c", "pwd > out.txt; printf '%s' \"$1\" >> out.txt; exit 3", "sh", "one arg"},
      dir,
      true};
  auto code = runProcess(cmd);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 3);
  auto out = readFile(dir / "out.txt");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::filesystem::canonical(dir).string() + "\none arg");

  EXPECT_TRUE(startProcess({"/nonexistent/game", {}, {}, true}));
}

TEST(Process, OnExitRunsOnceTheProgramHasEnded) {
  auto dir = std::filesystem::temp_directory_path() / "mk-process-exit-test";
  std::filesystem::create_directories(dir);
  Event ended;
  // The program runs until the test lets it go, so "not yet" is certain before that.
  ProcessCommand cmd{"/bin/sh", {"-c", "while [ ! -e stop ]; do sleep 0.01; done"}, dir, true};
  ASSERT_FALSE(startProcess(cmd, [&] { ended.signal(); }));
  EXPECT_FALSE(ended.signalled());
  ASSERT_FALSE(writeFile(dir / "stop", ""));
  ended.wait();
  std::filesystem::remove_all(dir);

  bool called = false;
  EXPECT_TRUE(startProcess({"/nonexistent/game", {}, {}, true}, [&] { called = true; }));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace mk
