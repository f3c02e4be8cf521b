/*
 * Tests the cross-platform file layer in a temporary folder: writeFile replacing a file whole,
 * renameFile, the refusal of symbolic links when opening for writing, checkNoLinks and LinkCheck,
 * SyncBatch, freeSpace, sparse writes and PagedFile. The Files fixture makes a game folder and an
 * outside folder holding victim.txt with the text precious, and each link test ends by checking
 * that text is unchanged. Links come from the fixture's link helper, and REQUIRE_LINK skips the
 * rest of a test where the system makes none. Results are judged by error kind, by exact error
 * text and by listing what a folder holds afterwards.
 */
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/paged_file.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

namespace fs = std::filesystem;

// Names of the entries directly in dir, used to prove no temporary or stray file was left beside a
// target.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(pathText(e.path().filename()));
  return out;
}

// A failed read yields a marked text carrying the error, so it shows as a mismatch with its reason
// instead of stopping the test.
std::string contentOf(const fs::path& p) {
  auto text = readFile(p);
  return text ? *text : std::string("<unreadable: ") + text.error().text() + ">";
}

// The path, a colon and kErrLink's own text; errors from File::open put open and a space before
// this.
std::string linkRefused(const fs::path& p) { return pathText(p) + ": " + kErrLink.text(); }

// A test folder with a file outside the game folder that links may point at.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game);
    fs::create_directories(outside);
    ASSERT_FALSE(writeFile(outside / "victim.txt", "precious"));
  }

  // A symbolic link, or a skip where the system will not make one (Windows without the right,
  // some Wine versions).
  bool link(const fs::path& target, const fs::path& at) {
    std::error_code ec;
    if (fs::is_directory(target)) {
      fs::create_directory_symlink(target, at, ec);
    } else {
      fs::create_symlink(target, at, ec);
    }
    // A call without error is not enough: linkStatus must also see a link at the place, or the
    // caller skips.
    if (ec) return false;
    auto st = linkStatus(at);
    return st && st->isLink;
  }

  test::TempDir dir;
  fs::path game = dir / "game";
  fs::path outside = dir / "outside";
};

// GTEST_SKIP returns from the test body, so expectations made before it still count and nothing
// after it runs.
#define REQUIRE_LINK(target, at) \
  if (!link(target, at)) GTEST_SKIP() << "no symbolic links here: " << pathText(at)

TEST_F(Files, WriteFileReplacesWholeAndLeavesNoTemporary) {
  fs::path target = game / "version.txt";
  // 10000 bytes first, then five: the second write must leave no tail of the first and no
  // temporary beside it.
  ASSERT_FALSE(writeFile(target, std::string(10000, 'o')));
  ASSERT_FALSE(writeFile(target, "short"));
  EXPECT_EQ(contentOf(target), "short");
  EXPECT_EQ(namesIn(game), std::set<std::string>{"version.txt"});
}

TEST_F(Files, FailedWriteFileLeavesTheTargetAndNoTemporary) {
  // A folder in the way makes the final rename fail after the temporary was written.
  fs::create_directories(game / "busy" / "inside");
  // game/busy is a folder with content, so writeFile must fail, keep the folder, and leave no
  // temporary behind.
  Error err = writeFile(game / "busy", "new");
  ASSERT_TRUE(err) << "a file was written over a folder";
  EXPECT_TRUE(fs::is_directory(game / "busy" / "inside"));
  EXPECT_EQ(namesIn(game), std::set<std::string>{"busy"});

  // No folder to write in: nothing appears anywhere.
  EXPECT_TRUE(writeFile(game / "missing" / "x.txt", "new"));
  EXPECT_EQ(namesIn(game), std::set<std::string>{"busy"});
}

TEST_F(Files, RenameReplacesTheTargetOrLeavesIt) {
  ASSERT_FALSE(writeFile(game / "a.part", "new"));
  ASSERT_FALSE(writeFile(game / "a", "old"));
  ASSERT_FALSE(renameFile(game / "a.part", game / "a"));
  EXPECT_EQ(contentOf(game / "a"), "new");
  EXPECT_EQ(namesIn(game), std::set<std::string>{"a"});

  // A missing source gives a not-found code and leaves a with the content it got above.
  Error err = renameFile(game / "gone.part", game / "a");
  ASSERT_TRUE(err);
  EXPECT_TRUE(isNotFoundCode(err.code())) << err.text();
  EXPECT_EQ(contentOf(game / "a"), "new");
}

TEST_F(Files, WritingModesRefuseAFinalLinkAndLeaveItsTarget) {
  REQUIRE_LINK(outside / "victim.txt", game / "linked.pak");
  // Each mode that can change a file must fail with kErrLink, and the text must name the link, not
  // its target.
  for (File::Mode mode :
       {File::Mode::Truncate, File::Mode::Append, File::Mode::Update, File::Mode::Create}) {
    auto f = File::open(game / "linked.pak", mode);
    ASSERT_FALSE(f) << "opened through a link in mode " << static_cast<int>(mode);
    EXPECT_TRUE(is(f.error(), kErrLink)) << f.error().text();
    EXPECT_EQ(f.error().text(), "open " + linkRefused(game / "linked.pak"));
  }
  EXPECT_EQ(contentOf(outside / "victim.txt"), "precious");
  // Reading may follow it: nothing changes.
  EXPECT_TRUE(File::open(game / "linked.pak", File::Mode::Read));
}

TEST_F(Files, DanglingLinkCreatesNothingAtItsTarget) {
  // The link points at a file that does not exist; Truncate and Create must not make it appear
  // outside.
  REQUIRE_LINK(outside / "planted.dll", game / "planted.dll");
  for (File::Mode mode : {File::Mode::Truncate, File::Mode::Create}) {
    EXPECT_FALSE(File::open(game / "planted.dll", mode));
  }
  EXPECT_FALSE(fs::exists(outside / "planted.dll"));
}

TEST_F(Files, WriteFileAndRemoveReplaceTheLinkNotItsTarget) {
  REQUIRE_LINK(outside / "victim.txt", game / "version.txt");
  // writeFile puts a plain file where the link was instead of writing through it, so linkStatus no
  // longer reports a link.
  ASSERT_FALSE(writeFile(game / "version.txt", "1.2"));
  EXPECT_EQ(contentOf(outside / "victim.txt"), "precious");
  auto st = linkStatus(game / "version.txt");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->isLink);
  EXPECT_EQ(contentOf(game / "version.txt"), "1.2");

  REQUIRE_LINK(outside / "victim.txt", game / "old.pak");
  // removeFile takes away the link itself: symlink_status finds nothing at the name, and the
  // target keeps its text.
  ASSERT_FALSE(removeFile(game / "old.pak"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(game / "old.pak")));
  EXPECT_EQ(contentOf(outside / "victim.txt"), "precious");
}

TEST_F(Files, CheckNoLinksNamesTheFirstLinkOnThePath) {
  fs::create_directories(game / "data" / "maps");
  fs::create_directories(game / "data" / "deep" / "er");
  ASSERT_FALSE(writeFile(game / "data" / "maps" / "a.map", "a"));
  ASSERT_FALSE(writeFile(game / "data" / "deep" / "er" / "c.map", "ccc"));
  ASSERT_FALSE(writeFile(game / "top.txt", "top!"));
  REQUIRE_LINK(outside, game / "mods");
  REQUIRE_LINK(outside, game / "data" / "deep" / "out");
  REQUIRE_LINK(outside / "victim.txt", game / "data" / "maps" / "b.map");
  // A path relative to game, the path a refusal must name (empty when allowed) and, for allowed
  // paths, the size status must give.
  struct Case {
    std::string_view rel;
    fs::path refused;        // empty: allowed
    std::int64_t size = -1;  // allowed: the file's size, -1 when there is none
  } cases[] = {
      {"data/maps/a.map", {}, 1},
      {"data/maps/new.map", {}},   // not there yet
      {"fresh/deeper/x.pak", {}},  // nothing of it exists
      {"data/deep/er/c.map", {}, 3},
      {"mods/x.pak", game / "mods"},  // a folder that leads out
      {"mods/victim.txt", game / "mods"},
      {"mods", game / "mods"},  // the link itself
      {"data/maps/b.map", game / "data" / "maps" / "b.map"},
      // A link beside and below folders looked at just before, and back again.
      {"data/deep/out/victim.txt", game / "data" / "deep" / "out"},
      {"data/deep/er/c.map", {}, 3},
      {"data/deep/out", game / "data" / "deep" / "out"},
      {"top.txt", {}, 4},
      {"data/maps/a.map", {}, 1},
  };
  // One check for many paths remembers the real folders it saw (status: the folders it holds
  // open); that must not hide a link.
  LinkCheck together(game);
  LinkCheck looked(game);
  // Each path goes to checkNoLinks, which starts fresh each time, and to the two LinkCheck
  // objects, which keep what earlier cases showed them; the repeated and neighbouring paths make
  // that memory meet a link right beside folders it has already seen.
  for (const Case& c : cases) {
    Error err = checkNoLinks(game, c.rel);
    // status fails with the same text as checkNoLinks for a refused path; for an allowed one it
    // holds no value when nothing exists, which the size check turns into -1.
    auto st = looked.status(c.rel);
    if (c.refused.empty()) {
      EXPECT_FALSE(err) << c.rel << ": " << err.text();
      ASSERT_TRUE(st) << c.rel << ": " << st.error().text();
      EXPECT_EQ(st->has_value() ? (*st)->size : -1, c.size) << c.rel;
    } else {
      EXPECT_TRUE(is(err, kErrLink)) << c.rel << ": " << err.text();
      EXPECT_EQ(err.text(), linkRefused(c.refused)) << c.rel;
      ASSERT_FALSE(st) << c.rel;
      EXPECT_EQ(st.error().text(), err.text()) << c.rel;
    }
    EXPECT_EQ(together.check(c.rel).text(), err.text()) << c.rel;
  }
  // A file where a folder should be: the same answer either way.
  Error notFolder = checkNoLinks(game, "top.txt/x");
  auto st = looked.status("top.txt/x");
  EXPECT_EQ(st ? std::string() : st.error().text(), notFolder.text());
  if (st) {
    EXPECT_FALSE(st->has_value());
  }
  // The game folder itself may be a link the player made.
  REQUIRE_LINK(game, dir / "game-link");
  // Only what lies below the base is judged, so a base that is itself a link is accepted by both
  // checkNoLinks and LinkCheck.
  EXPECT_FALSE(checkNoLinks(dir / "game-link", "data/maps/a.map"));
  auto viaLink = LinkCheck(dir / "game-link").status("data/maps/a.map");
  ASSERT_TRUE(viaLink && viaLink->has_value());
  EXPECT_EQ((*viaLink)->size, 1);
}

TEST_F(Files, BatchPutsEveryFileInPlace) {
  fs::create_directories(game / "sub");
  struct Entry {
    fs::path target;
    std::string bytes;
  } entries[] = {{game / "a.pak", "alpha"}, {game / "sub" / "b.pak", "beta"}, {game / "c", ""}};
  // a.pak already exists with other content, so its rename must replace it; c has zero bytes.
  ASSERT_FALSE(writeFile(game / "a.pak", "old alpha"));
  SyncBatch batch;
  for (const Entry& e : entries) {
    fs::path part = e.target;
    part += ".part";
    auto f = File::open(part, File::Mode::Create);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_FALSE(f->write({reinterpret_cast<const std::uint8_t*>(e.bytes.data()), e.bytes.size()}));
    // written is called while each file is still open; all renames follow only after every file is
    // written, and finish comes last.
    ASSERT_FALSE(batch.written(*f));
    ASSERT_FALSE(f->close());
  }
  for (const Entry& e : entries) {
    fs::path part = e.target;
    part += ".part";
    ASSERT_FALSE(batch.rename(part, e.target));
  }
  ASSERT_FALSE(batch.finish());
  for (const Entry& e : entries) EXPECT_EQ(contentOf(e.target), e.bytes);
  EXPECT_EQ(namesIn(game), (std::set<std::string>{"a.pak", "c", "sub"}));
  EXPECT_EQ(namesIn(game / "sub"), std::set<std::string>{"b.pak"});

  // A rename that fails is reported and leaves its target.
  Error err = batch.rename(game / "none.part", game / "a.pak");
  EXPECT_TRUE(err);
  EXPECT_EQ(contentOf(game / "a.pak"), "alpha");
}

TEST_F(Files, FreeSpaceOfAFolder) {
  auto free = freeSpace(game);
  ASSERT_TRUE(free) << free.error().text();
  // fs::space asks about the same folder, so both figures must lie within 256 MiB of each other.
  std::int64_t expected = static_cast<std::int64_t>(fs::space(game).available);
  // Other programs write meanwhile; the two must still be of one file system.
  EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(expected), 256.0 * 1024 * 1024);

  auto missing = freeSpace(game / "no-such-folder");
  ASSERT_FALSE(missing);
  // A folder that does not exist gives a not-found error, not a size of zero.
  EXPECT_TRUE(isNotFoundCode(missing.error().code())) << missing.error().text();
}

TEST_F(Files, ASparseFileTakesAWriteFarPastItsEnd) {
  // Pieces of a download land far past the end of a new .part; nothing between is written.
  auto out = File::open(game / "big.part", File::Mode::Update);
  ASSERT_TRUE(out) << out.error().text();
  // makeSparse is asked for before the first write, so the gap before far is left unwritten.
  ASSERT_FALSE(out->makeSparse());
  const std::string piece = "piece";
  // far is 2^30, 1073741824, so the size read back must be 1073741829: the offset plus the five
  // bytes of piece.
  const std::int64_t far = std::int64_t{1} << 30;
  auto bytes = std::as_bytes(std::span(piece));
  ASSERT_FALSE(out->writeAt(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), far));
  ASSERT_FALSE(out->close());
  auto in = File::open(game / "big.part", File::Mode::Read);
  ASSERT_TRUE(in);
  auto size = in->size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, far + static_cast<std::int64_t>(piece.size()));
  std::string back(piece.size(), '\0');
  ASSERT_FALSE(
      in->readAt(std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size()), far));
  EXPECT_EQ(back, piece);
}

TEST(PagedFile, TextStaysWholeAfterItsPagesAreLetGo) {
  test::TempDir dir;
  std::string content;
  // Comma-separated counting until at least 200000 bytes, so the text is large and differs along
  // its whole length.
  for (int i = 0; content.size() < 200'000; ++i) content += std::to_string(i) + ',';
  ASSERT_FALSE(writeFile(dir / "big", content));
  ASSERT_FALSE(writeFile(dir / "empty", ""));

  auto file = PagedFile::open(dir / "big");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->text(), content);
  // Offsets at the start, in the middle, at the end and at twice the end; after each, text must
  // still give all of it.
  for (std::size_t at : {std::size_t{1}, std::size_t{70'000}, content.size(), content.size() * 2}) {
    file->passed(at);
    EXPECT_EQ(file->text(), content) << at;
  }
  PagedFile moved = std::move(*file);
  EXPECT_EQ(moved.text(), content);

  auto empty = PagedFile::open(dir / "empty");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->text(), "");
  // passed beyond the end of an empty file must cause no error, and a missing file must fail to
  // open.
  empty->passed(10);
  EXPECT_FALSE(PagedFile::open(dir / "missing"));
}

}  // namespace
}  // namespace mk
