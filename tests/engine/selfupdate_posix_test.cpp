/*
 * Checks on POSIX that selfUpdate keeps the running launcher as <exe>.old by moving or linking the
 * same file, not by copying it. It also checks that the new bytes land at exe with every execute
 * bit set. The fake process runner marks the new launcher as up, so the swap is kept.
 */
#include <sys/stat.h>

#include "engine/engine_fixture.hpp"
#include "engine/selfupdate.hpp"
#include "platform/file.hpp"

namespace mk {
namespace {

class SelfUpdateSwap : public test::EngineTest {};

TEST_F(SelfUpdateSwap, KeepsTheRunningLauncherByALinkAndPutsInAnExecutable) {
  const std::string newBytes = test::noise(300000, 3);
  manifest::Manifest m;
  m.launcher =
      manifest::Launcher{static_cast<std::int64_t>(newBytes.size()), server.putObject(newBytes)};
  ASSERT_FALSE(writeFile(exe(), "old launcher"));
  struct stat before {};
  ASSERT_EQ(::stat(exe().c_str(), &before), 0);
  processes.whileRunning = [&](const ProcessCommand&) { markLauncherUp(exe()); };

  SelfUpdateResult r = selfUpdate(engine(), m);
  ASSERT_FALSE(r.err) << r.err.text();
  std::filesystem::path old = exe();
  old += ".old";
  struct stat kept {
  }, now{};
  ASSERT_EQ(::stat(old.c_str(), &kept), 0);
  ASSERT_EQ(::stat(exe().c_str(), &now), 0);
  EXPECT_EQ(kept.st_ino, before.st_ino);  // the running file itself, not a copy
  // 0111 is the execute bit for owner, group and others.
  EXPECT_EQ(now.st_mode & 0111, 0111u);
  EXPECT_EQ(readText(exe()), newBytes);
}

}  // namespace
}  // namespace mk
