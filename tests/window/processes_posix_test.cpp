// Game detection against the real /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/event.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "window/launcher_window.hpp"
#include "window/processes.hpp"

namespace mk {
namespace {

// Runs a real program, a copy of sleep, from a temporary game folder and checks that only that
// exact folder claims it as the game.
TEST(Processes, AProgramRunningFromTheGameFolderIsFoundByItsPath) {
  test::TempDir dir;
  const std::filesystem::path game = dir / "Game";
  std::filesystem::create_directories(game / "bin");
  // A name longer than the kernel keeps, so only the exe link can tell it.
  const std::filesystem::path program = game / "bin" / "kelbrin-dedicated-server";
  // A copied system binary gives a real process, one that stays alive for the 30-second argument.
  std::filesystem::copy_file("/bin/sleep", program);
  ASSERT_FALSE(setExecutable(program));
  Event ended;
  // The end callback signals ended, so the test can wait for the process to exit.
  ASSERT_FALSE(startProcess({program, {"30"}, game, true}, [&] { ended.signal(); }));

  struct Case {
    std::filesystem::path folder;
    bool want;
  } cases[] = {{game, true}, {dir / "Gam", false}, {dir / "Game2", false}};
  int pid = 0;
  for (const auto& c : cases) {
    const std::string prefix = gameFolderPrefix(c.folder);
    EXPECT_EQ(anyProcess([&](const ProcessEntry& p) {
                // The launcher's own id is passed, so only other processes can count.
                if (!countsAsGame(p, currentProcessId(), prefix, "")) return false;
                pid = p.pid;
                EXPECT_EQ(p.name, "kelbrin-dedicated-server");
                return true;
              }),
              c.want)
        << c.folder;
  }
  // pid is set only by the game folder case, the one case where a process is expected.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  // Waiting for the end callback means the test does not return while the program still runs from
  // the temporary folder.
  ended.wait();
}

}  // namespace
}  // namespace mk
