// Entries a release cannot express; these names and links only exist on POSIX file systems.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "release/fixture.hpp"
#include "release/publish.hpp"
#include "release/walk.hpp"

namespace mk::release::test {
namespace {

class WalkPosixTest : public ReleaseTest {
 protected:
  fs::path game() const { return root_ / "game"; }
  fs::path out() const { return root_ / "download"; }
  PublishOptions options() const {
    PublishOptions o;
    o.game = game();
    o.out = out();
    o.version = "2.0";
    o.exe = "game.exe";
    return o;
  }
};

TEST_F(WalkPosixTest, InexpressibleEntriesFailBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& game)> make;
    std::string want;
  };
  const std::vector<Case> cases{
      {"backslash", [](const fs::path& g) { put(g / "a\\b.txt", "x"); },
       "\"a\\\\b.txt\": its name contains a backslash"},
      {"colon", [](const fs::path& g) { put(g / "data" / "c:d", "x"); },
       "\"data/c:d\": its name contains a colon"},
      {"colon in a folder name", [](const fs::path& g) { put(g / "x:y" / "f", "x"); },
       "\"x:y\": its name contains a colon"},
      {"link leaving the folder",
       [this](const fs::path& g) {
         put(root_ / "secret.txt", "outside");
         fs::create_symlink(root_ / "secret.txt", g / "link.txt");
       },
       "\"link.txt\": it is a symbolic link that leads outside the game folder"},
      {"relative link leaving the folder",
       [this](const fs::path& g) {
         put(root_ / "secret.txt", "outside");
         fs::create_directories(g / "sub");
         fs::create_symlink("../../secret.txt", g / "sub" / "up.txt");
       },
       "\"sub/up.txt\": it is a symbolic link that leads outside the game folder"},
      {"broken link", [](const fs::path& g) { fs::create_symlink(g / "gone", g / "dangling"); },
       "\"dangling\": it is a broken symbolic link"},
      {"fifo", [](const fs::path& g) { ASSERT_EQ(::mkfifo((g / "pipe").c_str(), 0644), 0); },
       "\"pipe\": it is not a regular file"},
      {"names differing in case",
       [](const fs::path& g) {
         put(g / "Data.pak", "1");
         put(g / "data.pak", "2");
       },
       "\"Data.pak\" and \"data.pak\": the names differ only in letter case"},
      {"names differing in the case of a letter outside ASCII",
       [](const fs::path& g) {
         put(g / "\u00c4.txt", "1");
         put(g / "\u00e4.txt", "2");
       },
       "\"\u00c4.txt\" and \"\u00e4.txt\": the names differ only in letter case"},
      {"name that is not UTF-8", [](const fs::path& g) { put(g / "caf\xe9", "x"); },
       "\"caf\\xe9\": its name is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    put(game() / "game.exe", "exe");
    put(game() / "fine.txt", "fine");
    PublishOptions first = options();
    first.version = "1.0";
    ASSERT_TRUE(publish(first, nullptr));
    const std::string manifestBefore = slurp(out() / "manifest.json");
    const std::set<std::string> objectsBefore = objectNames(out());
    put(game() / "new.txt", "would be a new object");
    c.make(game());

    auto sum = publish(options(), nullptr);
    ASSERT_FALSE(sum);
    EXPECT_NE(sum.error().text().find(c.want), std::string::npos) << sum.error().text();
    EXPECT_EQ(slurp(out() / "manifest.json"), manifestBefore);
    EXPECT_EQ(objectNames(out()), objectsBefore);
  }
}

TEST_F(WalkPosixTest, AllProblemsAreNamedAtOnce) {
  put(game() / "a:1", "x");
  put(game() / "b\\2", "x");
  auto files = walkGame(game());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text(),
            "the game folder holds 2 entries that a release cannot express:\n"
            "  \"a:1\": its name contains a colon\n"
            "  \"b\\\\2\": its name contains a backslash");
}

TEST_F(WalkPosixTest, LinkToAFileInsideTheFolderIsPublishedAsThatFile) {
  put(game() / "real" / "file.bin", "content");
  fs::create_symlink("real/file.bin", game() / "alias.bin");
  auto files = walkGame(game());
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "alias.bin");
  EXPECT_EQ((*files)[0].size, 7);
  EXPECT_EQ((*files)[1].path, "real/file.bin");
}

}  // namespace
}  // namespace mk::release::test
