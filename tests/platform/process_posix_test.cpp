#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file.hpp"
#include "platform/process.hpp"

namespace mk {
namespace {

TEST(Process, RunsWithArgumentsAndWorkingFolderAndReportsExitCode) {
  auto dir = std::filesystem::temp_directory_path() / "mk-process-test";
  std::filesystem::create_directories(dir);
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
  std::filesystem::remove_all(dir);

  EXPECT_TRUE(startProcess({"/nonexistent/game", {}, {}, true}));
}

}  // namespace
}  // namespace mk
