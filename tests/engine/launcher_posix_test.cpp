#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/launcher_fixture.hpp"

namespace mk {
namespace {

using test::LauncherTest;

TEST_F(LauncherTest, ConfigFileIsPrivate) {
  auto l = make("http://h");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->settings.change([](Config& c) { c.activePassword = "secret"; }));
  struct stat st {};
  ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace mk
