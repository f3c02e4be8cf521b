/*
 * Checks that protect keeps its key in password.key under XDG_CONFIG_HOME, readable only by its
 * owner. Text sealed with one config folder's key opens only with that same folder's key.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/protect.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

TEST(ProtectPosix, KeyFileIsPrivateAndBlobsNeedIt) {
  test::TempDir dir;
  std::string sealed;
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "alice").string());
    auto p = protect("hunter2");
    ASSERT_TRUE(p) << p.error().text();
    sealed = *p;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "alice" / "morvane-kelbrin-launcher" / "password.key").c_str(), &st),
              0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Mode 0600 means only the owner can read and write the file, and the key is a fixed 32 bytes.
    EXPECT_EQ(st.st_size, 32);
  }
  {
    // Another user's key (another config folder) cannot open it.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "bob").string());
    EXPECT_FALSE(unprotect(sealed));
  }
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "alice").string());
    auto back = unprotect(sealed);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, "hunter2");
  }
}

}  // namespace
}  // namespace mk
