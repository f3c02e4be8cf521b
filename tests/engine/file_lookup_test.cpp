/*
 * Checks that lookUpFiles gives the same per-file answer whether the list is looked up in one part
 * or split across several. The fixture lists 40 manifest entries spread five per folder over d0 to
 * d7, and writes each file whose index is not a multiple of three with that many bytes of 'x'. The
 * one-part result serves as the reference for presence and modification times at other part
 * counts. A second test turns two folders into links and expects an identical refusal at every
 * part count.
 */
#include "engine/file_lookup.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mk {
namespace {

namespace fs = std::filesystem;

class FileLookup : public ::testing::Test {
 protected:
  // 40 files in 8 folders; every third one is missing.
  void SetUp() override {
    for (int i = 0; i < 40; ++i) {
      manifest::File f;
      f.path = "d" + std::to_string(i / 5) + "/f" + std::to_string(i) + ".bin";
      files.push_back(f);
      fs::create_directories(game / ("d" + std::to_string(i / 5)));
      // Index 0 is a multiple of three, so f0 is missing; f7 exists with 7 bytes, which lets the
      // size check compare against the index.
      if (i % 3 != 0) {
        ASSERT_FALSE(writeFile(game / f.path, std::string(i, 'x')));
      }
    }
  }

  test::TempDir dir;
  fs::path game = dir / "game";
  std::vector<manifest::File> files;
};

TEST_F(FileLookup, PartsGiveTheStatusesOfOneLook) {
  auto one = lookUpFiles(game, files, 1);
  ASSERT_TRUE(one) << one.error().text();
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ((*one)[i].has_value(), i % 3 != 0) << files[i].path;
    if ((*one)[i]) {
      EXPECT_EQ((*one)[i]->size, static_cast<std::int64_t>(i));
    }
  }
  // 100 parts is more than the 40 files, so splitting must cope with empty parts.
  for (std::size_t parts : {2, 3, 7, 100}) {
    auto many = lookUpFiles(game, files, parts);
    ASSERT_TRUE(many) << many.error().text();
    ASSERT_EQ(many->size(), one->size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ((*many)[i].has_value(), (*one)[i].has_value()) << parts << " " << files[i].path;
      if ((*many)[i] && (*one)[i]) {
        EXPECT_EQ((*many)[i]->modTimeNs, (*one)[i]->modTimeNs);
      }
    }
  }
  EXPECT_TRUE(lookUpFiles(game, {}, 4));
}

// A link is refused whichever part meets it, and the refusal named is the first in list order.
TEST_F(FileLookup, TheFirstLinkInListOrderIsRefused) {
  fs::create_directories(dir / "outside");
  std::error_code ec;
  // Folder d6 (files 30 to 34) and d3 (15 to 19) become links out of the game folder.
  for (const char* name : {"d6", "d3"}) {
    fs::remove_all(game / name);
    fs::create_directory_symlink(dir / "outside", game / name, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here";
  }
  auto one = lookUpFiles(game, files, 1);
  ASSERT_FALSE(one);
  // d3 holds files 15 to 19, ahead of d6's 30 to 34, so it comes first in list order though it was
  // linked second.
  EXPECT_NE(one.error().text().find("d3"), std::string::npos) << one.error().text();
  for (std::size_t parts : {2, 3, 8}) {
    auto many = lookUpFiles(game, files, parts);
    ASSERT_FALSE(many) << parts;
    EXPECT_EQ(many.error().text(), one.error().text()) << parts;
  }
}

}  // namespace
}  // namespace mk
