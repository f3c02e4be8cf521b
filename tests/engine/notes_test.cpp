#include "engine/notes.hpp"

#include "engine/launcher_fixture.hpp"

namespace mk {
namespace {

manifest::Manifest sample() {
  manifest::Manifest m;
  m.version = "3";
  m.notes = {"N3"};
  m.history = {{"2", "", {"N2"}}, {"1", "", {}}, {"0", "", {"N0"}}};
  return m;
}

std::string flags(const std::vector<ReleaseEntry>& rs) {
  std::string out;
  for (const auto& r : rs) out += r.version + (r.isNew ? "+ " : "- ");
  return out;
}

TEST(Releases, FlagsByTheSeenVersion) {
  manifest::Manifest m = sample();
  struct Case {
    const char* seen;
    const char* want;
  } cases[] = {
      {"3", "3- 2- 0- "}, {"2", "3+ 2- 0- "}, {"1", "3+ 2+ 0- "}, {"0", "3+ 2+ 0- "},
      {"?", "3+ 2+ 0+ "}, {"5", "3+ 2+ 0+ "}, {"", "3+ 2- 0- "},
  };
  for (const auto& c : cases) EXPECT_EQ(flags(releases(&m, c.seen)), c.want) << c.seen;

  m.notes.clear();
  EXPECT_EQ(flags(releases(&m, "2")), "2- 0- ");
  manifest::Manifest bare;
  bare.version = "7";
  auto one = releases(&bare, "");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].isNew);
  EXPECT_TRUE(one[0].notes.empty());
  EXPECT_TRUE(releases(nullptr, "").empty());
}

class SeenVersion : public test::LauncherTest {};

TEST_F(SeenVersion, FileCacheAndFreshFolder) {
  auto l = make();
  EXPECT_EQ(seenVersion(*l), "");
  l->files.set("x", FileState{});
  EXPECT_EQ(seenVersion(*l), "?");
  std::filesystem::create_directories(l->game);
  ASSERT_FALSE(writeFile(l->game / ".launcher-version", " 2\r\n"));
  EXPECT_EQ(seenVersion(*l), "2");
  markSeen(*l, "3");
  EXPECT_EQ(readText(l->game / ".launcher-version"), "3\n");

  // The same version again leaves the file as it is.
  const auto file = l->game / ".launcher-version";
  const auto old = std::filesystem::last_write_time(file) - std::chrono::hours(1);
  std::filesystem::last_write_time(file, old);
  markSeen(*l, "3");
  EXPECT_EQ(std::filesystem::last_write_time(file), old);
  markSeen(*l, "4");
  EXPECT_EQ(readText(file), "4\n");
}

}  // namespace
}  // namespace mk
