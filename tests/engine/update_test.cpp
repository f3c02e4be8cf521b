#include "engine/update.hpp"

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "engine/download.hpp"
#include "engine/install_batch.hpp"
#include "engine_fixture.hpp"
#include "platform/file.hpp"

namespace mk {
namespace {

class Update : public test::EngineTest {
 protected:
  manifest::Manifest m;
  void SetUp() override {
    EngineTest::SetUp();
    m.version = "2";
    m.exe = "bin/game.exe";
    m.files = {wholeFile("bin/game.exe", "game program"), wholeFile("data/a.txt", "alpha")};
  }
  std::string publish() {
    std::string raw = manifest::encode(m);
    server.setManifest(raw);
    return raw;
  }
  std::vector<std::string> manifestAndObjects() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
};

TEST_F(Update, FreshInstallThenNothingToDo) {
  std::string raw = publish();
  UpdateResult r = update(engine(), false);
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_TRUE(r.manifest);
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(readText(gamePath("data/a.txt")), "alpha");
  EXPECT_EQ(readText(gamePath("version.txt")), "2\n");
  EXPECT_EQ(readText(l->base / ".installed.json"), raw);
  EXPECT_EQ(fakeUI.statuses,
            (std::vector<std::string>{"Checking for updates", "Checking game files",
                                      "Downloading version 2", "Up to date (2)"}));
  ASSERT_EQ(fakeUI.details.size(), 2u);
  EXPECT_EQ(fakeUI.details[0], "Latest version: 2");
  EXPECT_EQ(fakeUI.details[1], "2 file(s), 0 KB");

  // Second run: the cache vouches for every file; nothing is hashed, fetched or rewritten.
  const auto recorded = std::filesystem::last_write_time(l->base / ".installed.json");
  const auto versioned = std::filesystem::last_write_time(gamePath("version.txt"));
  resetUI();
  server.clearRequests();
  r = update(engine(), false);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::filesystem::last_write_time(l->base / ".installed.json"), recorded);
  EXPECT_EQ(std::filesystem::last_write_time(gamePath("version.txt")), versioned);
  EXPECT_EQ(fakeUI.statuses, (std::vector<std::string>{"Checking for updates",
                                                       "Checking game files", "Up to date (2)"}));
  EXPECT_EQ(fakeUI.details, std::vector<std::string>{"Latest version: 2"});
  EXPECT_EQ(fakeUI.installs, 1);
  EXPECT_EQ(fakeUI.latests.size(), 1u);
  EXPECT_TRUE(fakeUI.reports.empty());
  EXPECT_EQ(manifestAndObjects(), std::vector<std::string>{"/manifest.json"});
}

TEST_F(Update, ChangedTimeRehashesAndUnknownFilesAreHashedOnce) {
  publish();
  ASSERT_FALSE(update(engine(), false).err);
  // Same content, new modification time: verified once, then trusted again.
  std::filesystem::last_write_time(
      gamePath("data/a.txt"),
      std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  resetUI();
  ASSERT_FALSE(update(engine(), false).err);
  EXPECT_EQ(fakeUI.details,
            (std::vector<std::string>{"Latest version: 2", "Verifying data/a.txt"}));
  // No cache at all (installed by other means): every file hashed once.
  l->files.clear();
  resetUI();
  ASSERT_FALSE(update(engine(), false).err);
  EXPECT_EQ(fakeUI.details.size(), 3u);
  EXPECT_TRUE(fakeUI.statuses.back() == "Up to date (2)");
}

TEST_F(Update, DroppedFilesAreRemovedOnlyWhenTheCacheKnowsThem) {
  publish();
  ASSERT_FALSE(update(engine(), false).err);
  writeGameFile("saves/slot1.sav", "player data");
  writeGameFile("b", "unsafe key target");
  l->files.set("a/../b", FileState{1, 1, std::string(64, 'a')});
  m.files.pop_back();  // data/a.txt leaves the release
  publish();
  ASSERT_FALSE(update(engine(), false).err);
  EXPECT_FALSE(std::filesystem::exists(gamePath("data/a.txt")));
  EXPECT_FALSE(l->files.contains("data/a.txt"));
  EXPECT_TRUE(std::filesystem::exists(gamePath("saves/slot1.sav")));
  EXPECT_TRUE(std::filesystem::exists(gamePath("b")));
  EXPECT_TRUE(l->files.contains("a/../b"));
}

TEST(DroppedPaths, FindsWhatTheCacheKnowsBeyondTheReleaseInAnyListingOrder) {
  FileStateCache cache("unused-state.json");
  for (const char* path : {"B.txt", "a/a.txt", "a/b.txt", "a/c.txt", "a/../x", "m.txt", "z.pak",
                           "zz", "\xc3\xa9.txt"}) {
    cache.set(path, FileState{1, 1, std::string(64, 'a')});
  }
  const std::vector<std::string> want = {"a/a.txt", "m.txt", "zz"};  // in the cache's order
  for (std::vector<std::string> listed : {
           std::vector<std::string>{"B.txt", "a/b.txt", "a/c.txt", "z.pak", "\xc3\xa9.txt"},
           std::vector<std::string>{"z.pak", "a/c.txt", "\xc3\xa9.txt", "B.txt", "a/b.txt"},
       }) {
    manifest::Manifest m;
    for (const std::string& path : listed) m.files.emplace_back().path = path;
    EXPECT_EQ(droppedPaths(cache, m), want) << listed.front();
  }
}

TEST_F(Update, CheckedBeforeSkipsOnlyWhenTheInstallIsIntact) {
  std::string raw = publish();
  UpdateResult first = update(engine(), false);
  ASSERT_FALSE(first.err);
  resetUI();
  UpdateResult again = update(engine(), true);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(fakeUI.statuses, std::vector<std::string>{"Checking for updates"});
  EXPECT_EQ(again.manifest, first.manifest);  // the same bytes are not parsed again

  // The game executable is gone: the full run restores it.
  std::filesystem::remove(gamePath("bin/game.exe"));
  resetUI();
  ASSERT_FALSE(update(engine(), true).err);
  EXPECT_EQ(readText(gamePath("bin/game.exe")), "game program");
  EXPECT_EQ(readText(l->base / ".installed.json"), raw);  // read back, removed, written again

  // New notes only: the full run, nothing stale, and .installed.json rewritten.
  m.notes = {"Fixed the bridge"};
  raw = publish();
  resetUI();
  UpdateResult changed = update(engine(), true);
  ASSERT_FALSE(changed.err);
  EXPECT_EQ(changed.manifest->notes, std::vector<std::string>{"Fixed the bridge"});
  EXPECT_EQ(fakeUI.statuses.back(), "Up to date (2)");
  EXPECT_EQ(readText(l->base / ".installed.json"), raw);
}

// The text a run let go because .installed.json held it is read back before a change, and
// only if the record still holds it.
TEST_F(Update, ARecordChangedDuringTheCheckStopsTheRunBeforeAnyChange) {
  std::string raw = publish();
  UpdateResult first = update(engine(), false);
  ASSERT_FALSE(first.err);
  std::filesystem::remove(gamePath("data/a.txt"));
  ASSERT_FALSE(writeFile(l->base / ".installed.json", raw + " "));
  server.clearRequests();
  Error err =
      apply(engine(), *first.manifest, ReleaseText{.recorded = true, .sha256 = sha256Hex(raw)});
  EXPECT_EQ(err.text(), "the installed release's record changed during the check");
  EXPECT_FALSE(std::filesystem::exists(gamePath("data/a.txt")));
  EXPECT_EQ(readText(l->base / ".installed.json"), raw + " ");
  EXPECT_TRUE(objectRequests().empty());
}

TEST_F(Update, AFailedFileStopsTheRunWithItsPath) {
  m.files.insert(m.files.begin(), manifest::File{"data/missing.bin", 5, sha256Hex("12345"), {}});
  publish();
  UpdateResult r = update(engine(), false);
  EXPECT_EQ(r.err.text(), "data/missing.bin: server answered 404 Not Found");
  ASSERT_TRUE(r.manifest);
  EXPECT_FALSE(std::filesystem::exists(gamePath("bin/game.exe")));  // not tried
  EXPECT_FALSE(std::filesystem::exists(l->base / ".installed.json"));
  EXPECT_FALSE(l->installed());
}

TEST_F(Update, BadManifestsChangeNothing) {
  struct Case {
    std::string manifest;
    std::string error;
  } cases[] = {
      {R"({"version":"3","exe":"game.exe","files":[{"path":"../evil","size":1,"sha256":")" +
           std::string(64, 'a') + R"("}]})",
       "unsafe path in manifest: \"../evil\""},
      {"{\"version\":", ""},
  };
  for (const auto& c : cases) {
    server.setManifest(c.manifest);
    UpdateResult r = update(engine(), false);
    ASSERT_TRUE(r.err);
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.text(), c.error);
    }
    EXPECT_FALSE(r.manifest);
    EXPECT_FALSE(std::filesystem::exists(l->game));
  }
}

TEST_F(Update, RepairFindsADamagedFileWithItsTimeRestoredAndFetchesOnlyItsChunk) {
  const std::string content = test::noise(8 << 20, 11);
  m.files.push_back(chunkedFile("data/world.pak", content));
  ASSERT_GE(m.files.back().chunks.size(), 3u);
  publish();
  ASSERT_FALSE(update(engine(), false).err);

  // One byte flipped in the middle, its time put back: the cache still vouches for it.
  const std::filesystem::path pak = gamePath("data/world.pak");
  const auto time = std::filesystem::last_write_time(pak);
  std::string damaged = content;
  damaged[content.size() / 2] ^= 0x20;
  ASSERT_FALSE(writeFile(pak, damaged));
  std::filesystem::last_write_time(pak, time);
  server.clearRequests();
  ASSERT_FALSE(update(engine(), false).err);
  if (!objectRequests().empty()) {
    // Wine's file system does not give back the restored time exactly, so the plain run
    // re-checks the file and mends it already: nothing is left for -repair to show there.
    EXPECT_EQ(readText(pak), content);
    GTEST_SKIP() << "the restored modification time did not hold on this file system";
  }
  EXPECT_EQ(readText(pak), damaged);

  l->repair = true;
  server.clearRequests();
  UpdateResult r = update(engine(), false);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(readText(pak), content);
  EXPECT_EQ(objectRequests().size(), 1u);  // the chunk around the flipped byte
  EXPECT_FALSE(l->repair);                 // one repair per flag
}

// A changed chunked file whose copy the cache knows as the installed release's file is mapped
// from that release's chunk list, without cutting the copy; a copy changed behind the cache's
// back costs a fetch of the chunks that no longer match, never a wrong byte.
TEST_F(Update, AChunkedCopyKnownByTheCacheIsMappedFromTheRecordedRelease) {
  const std::string v1 = test::noise(8 << 20, 12);
  std::string v2 = v1;
  v2.replace(v1.size() * 3 / 4, 64, std::string(64, 'x'));
  for (bool changedBehindTheCache : {false, true}) {
    SCOPED_TRACE(changedBehindTheCache ? "copy changed, time restored" : "copy as installed");
    std::filesystem::remove_all(l->game);
    std::filesystem::remove(l->base / ".installed.json");
    l = make(server.url());
    m.version = "1";
    m.files = {wholeFile("bin/game.exe", "game program"), chunkedFile("data/world.pak", v1)};
    publish();
    ASSERT_FALSE(update(engine(), false).err);

    const std::filesystem::path pak = gamePath("data/world.pak");
    if (changedBehindTheCache) {
      const auto time = std::filesystem::last_write_time(pak);
      std::string damaged = v1;
      damaged[v1.size() / 4] ^= 0x20;
      ASSERT_FALSE(writeFile(pak, damaged));
      std::filesystem::last_write_time(pak, time);
    }
    m.version = "2";
    m.files[1] = chunkedFile("data/world.pak", v2);
    publish();
    resetUI();
    server.clearRequests();
    UpdateResult r = update(engine(), false);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(readText(pak), v2);
    // The chunk around the change, and with the damaged copy the chunk around the flipped byte.
    EXPECT_EQ(objectRequests().size(), changedBehindTheCache ? 2u : 1u);
    if (!changedBehindTheCache) {
      for (const std::string& d : fakeUI.details) EXPECT_EQ(d.find("Comparing"), d.npos) << d;
    }
  }
}

TEST_F(Update, TooLittleFreeSpaceFailsBeforeAnythingChanges) {
  std::string raw = publish();
  ASSERT_FALSE(update(engine(), false).err);
  // A release larger than any disk: refused up front, the installed release untouched.
  m.version = "3";
  m.files[1] = manifest::File{"data/a.txt", std::int64_t{1} << 50, std::string(64, 'b'), {}};
  publish();
  server.clearRequests();
  UpdateResult r = update(engine(), false);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.text().starts_with(
      "not enough free space on the game folder's drive: the update needs 1048576.00 GB, "))
      << r.err.text();
  EXPECT_TRUE(objectRequests().empty());
  EXPECT_EQ(readText(l->base / ".installed.json"), raw);
  EXPECT_EQ(readText(gamePath("data/a.txt")), "alpha");
}

TEST_F(Update, FilesFinishedBeforeAFailureAreInPlaceAndCached) {
  m.files.push_back(manifest::File{"data/missing.bin", 5, sha256Hex("12345"), {}});
  publish();
  UpdateResult r = update(engine(), false);
  EXPECT_EQ(r.err.text(), "data/missing.bin: server answered 404 Not Found");
  EXPECT_EQ(readText(gamePath("data/a.txt")), "alpha");
  EXPECT_TRUE(l->files.contains("data/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(partPath(gamePath("data/a.txt"))));
  EXPECT_FALSE(l->installed());
}

TEST_F(Update, ManyFilesAreInstalledInGroups) {
  m.files.clear();
  for (std::size_t i = 0; i < InstallBatch::kMaxFiles * 2 + 3; ++i) {
    m.files.push_back(wholeFile(fmt::format("data/{:04}.txt", i), fmt::format("file {}", i)));
  }
  m.exe = m.files[0].path;
  publish();
  ASSERT_FALSE(update(engine(), false).err);
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    EXPECT_EQ(readText(gamePath(m.files[i].path)), fmt::format("file {}", i));
    EXPECT_TRUE(l->files.contains(m.files[i].path)) << m.files[i].path;
  }
}

TEST_F(Update, ARenameThatFailsInAGroupNamesItsOwnFile) {
  m.files.clear();
  for (std::size_t i = 0; i < InstallBatch::kMaxFiles + 3; ++i) {
    m.files.push_back(wholeFile(fmt::format("data/{:04}.txt", i), fmt::format("file {}", i)));
  }
  m.exe = m.files[0].path;
  publish();
  // A folder where the file goes cannot be renamed over: in the first group, filled by a later
  // file, and in the last, which the end of the run puts in place.
  for (std::size_t bad : {std::size_t{5}, InstallBatch::kMaxFiles + 1}) {
    std::filesystem::remove_all(l->game);
    std::filesystem::remove(l->base / ".installed.json");
    writeGameFile(m.files[bad].path + "/keep", "x");
    UpdateResult r = update(engine(), false);
    EXPECT_TRUE(r.err.text().starts_with(m.files[bad].path + ": ")) << r.err.text();
  }
}

TEST(IsLocked, RecognisesInUseThroughWrapping) {
#ifdef _WIN32
  const std::error_code accessDenied(5, std::system_category());  // ERROR_ACCESS_DENIED
#else
  const std::error_code accessDenied(EACCES, std::generic_category());
#endif
  Error denied = Error::system("open Game/x.pak: Access is denied", accessDenied, true);
  EXPECT_TRUE(isLocked(denied.wrap("x.pak")));
  Error inUse = Error::system(
      "rename a b: The process cannot access the file because it is being used by another process",
      {}, true);
  EXPECT_TRUE(isLocked(inUse.wrap("a")));
  EXPECT_FALSE(isLocked(Error::make("used by another process, said the server")));
  EXPECT_FALSE(isLocked(kErrUnreachable));
  EXPECT_FALSE(isLocked(Error()));
}

}  // namespace
}  // namespace mk
