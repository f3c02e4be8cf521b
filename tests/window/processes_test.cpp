// The process walk of the game detection, on the running system.
#include "window/processes.hpp"

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "window/launcher_window.hpp"

namespace mk {
namespace {

TEST(Processes, ThisProcessIsListedWithItsPathAndNeverCounts) {
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().text();
  const std::string prefix = gameFolderPrefix(exe->parent_path());
  const int self = currentProcessId();
  int seen = 0;
  anyProcess([&](const ProcessEntry& p) {
    if (p.pid != self) return false;
    ++seen;
    EXPECT_EQ(p.access, ProcessEntry::Access::Image);
    // From its own folder it would count, were it not this launcher.
    EXPECT_TRUE(countsAsGame(p, self + 1, prefix, "")) << p.image;
    EXPECT_FALSE(countsAsGame(p, self, prefix, ""));
    return true;
  });
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace mk
