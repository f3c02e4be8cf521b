#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

TEST(Process, RunsWithArgumentsAndWorkingFolderAndReportsExitCode) {
  test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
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

}  // namespace
}  // namespace mk
