/*
 * Tests on POSIX how update treats symbolic links in and beside the game folder. The fixture
 * creates an outside folder with two files, each test plants links with link() and runs update,
 * and expectOutsideUntouched checks that the folder still holds exactly those two files with their
 * text. A listed path through a linked folder is refused before any request. A dropped cached file
 * under a link is forgotten, not deleted. The launcher's own files that are links are replaced by
 * regular files.
 */
#include <unistd.h>

#include "engine/engine_fixture.hpp"
#include "engine/update.hpp"
#include "platform/file.hpp"

namespace mk {
namespace {

// A game folder with symbolic links in it: whatever the launcher does, nothing outside changes.
class UpdateLinks : public test::EngineTest {
 protected:
  manifest::Manifest m;
  std::filesystem::path outside;

  void SetUp() override {
    EngineTest::SetUp();
    outside = dir / "outside";
    std::filesystem::create_directories(outside);
    ASSERT_FALSE(writeFile(outside / "victim", "not the launcher's"));
    ASSERT_FALSE(writeFile(outside / "x.txt", "not the launcher's"));
    m.version = "2";
    m.exe = "bin/game.exe";
    m.files = {wholeFile("bin/game.exe", "game program"), wholeFile("data/x.txt", "alpha")};
    std::filesystem::create_directories(l->game);
  }
  void link(const std::filesystem::path& target, const std::string& rel) {
    // A "../" prefix puts the link in the base folder beside the game folder instead of inside it.
    std::filesystem::path at = rel.starts_with("../") ? l->base / rel.substr(3) : gamePath(rel);
    std::filesystem::create_directories(at.parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  void expectOutsideUntouched() {
    EXPECT_EQ(readText(outside / "victim"), "not the launcher's");
    EXPECT_EQ(readText(outside / "x.txt"), "not the launcher's");
    // Exactly two entries means nothing was created outside.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside),
                            std::filesystem::directory_iterator()),
              2);
  }
};

TEST_F(UpdateLinks, AListedPathThroughALinkIsRefusedBeforeAnyIo) {
  link(outside, "data");
  server.setManifest(manifest::encode(m));
  UpdateResult r = update(engine(), false);
  ASSERT_TRUE(is(r.err, kErrLink)) << r.err.text();
  // The error names the linked component.
  EXPECT_NE(r.err.text().find("data"), std::string::npos) << r.err.text();
  EXPECT_TRUE(objectRequests().empty());
  EXPECT_FALSE(std::filesystem::exists(gamePath("bin")));
  expectOutsideUntouched();
}

TEST_F(UpdateLinks, ADroppedFileThroughALinkIsForgottenNotDeleted) {
  server.setManifest(manifest::encode(m));
  ASSERT_FALSE(update(engine(), false).err);
  link(outside, "old");
  // The cache claims a file reachable only through the link, so deleting it would remove
  // outside/x.txt.
  l->files.set("old/x.txt", FileState{18, 1, std::string(64, 'c')});
  UpdateResult r = update(engine(), false);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_FALSE(l->files.contains("old/x.txt"));
  expectOutsideUntouched();
}

TEST_F(UpdateLinks, OwnFilesThatAreLinksAreReplacedNeverWrittenThrough) {
  const char* const own[] = {"data/x.txt.part", "version.txt", ".launcher-state.json",
                             "../.installed.json", "../launcher.json"};
  for (const char* rel : own) link(outside / "victim", rel);
  server.setManifest(manifest::encode(m));
  UpdateResult r = update(engine(), false);
  ASSERT_FALSE(r.err) << r.err.text();
  // Saving settings writes launcher.json, which is a link here and must be replaced, not written
  // through.
  ASSERT_FALSE(l->settings.change([](Config& c) { c.keepOpen = true; }));
  EXPECT_EQ(readText(gamePath("data/x.txt")), "alpha");
  EXPECT_EQ(readText(gamePath("version.txt")), "2\n");
  for (const char* rel : own) {
    std::string p = rel;
    if (p == "data/x.txt.part") continue;  // used and renamed
    auto st = linkStatus(p.starts_with("../") ? l->base / p.substr(3) : gamePath(p));
    ASSERT_TRUE(st) << rel;
    EXPECT_FALSE(st->isLink) << rel;
  }
  expectOutsideUntouched();
}

}  // namespace
}  // namespace mk
