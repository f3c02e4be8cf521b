#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/launcher_fixture.hpp"

namespace mk {
namespace {

using test::LauncherTest;

struct stat statOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST_F(LauncherTest, ConfigFileIsPrivateEvenWhenItWasNot) {
  ASSERT_FALSE(writeFile(configFile(), R"({"url": "http://h"})", 0644));
  ASSERT_EQ(statOf(configFile()).st_mode & 0777, 0644u);
  auto l = make();
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->settings.change([](Config& c) { c.activePassword = "secret"; }));
  EXPECT_EQ(statOf(configFile()).st_mode & 0777, 0600u);
}

TEST_F(LauncherTest, ConfigFileIsWrittenOnlyWhenItsSettingsChange) {
  auto l = make("http://h");
  ASSERT_TRUE(l);
  ASSERT_FALSE(l->settings.change([](Config& c) { c.activePassword = "secret"; }));
  const ino_t first = statOf(configFile()).st_ino;
  // Every accepted response saves; with nothing new the file is left as it is.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(l->settings.save());
  EXPECT_EQ(statOf(configFile()).st_ino, first);

  // A later start that reads the same settings writes nothing either.
  l = make();
  ASSERT_TRUE(l);
  ASSERT_FALSE(l->settings.save());
  EXPECT_EQ(statOf(configFile()).st_ino, first);

  ASSERT_FALSE(l->settings.change([](Config& c) { c.keepOpen = true; }));
  EXPECT_NE(statOf(configFile()).st_ino, first);
  EXPECT_TRUE(decodeConfig(readText(configFile())).keepOpen);
}

}  // namespace
}  // namespace mk
