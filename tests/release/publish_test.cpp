/*
 * Drives publish() directly on a scratch game folder and inspects the download folder it fills.
 * That means manifest.json parsed back with manifest::parse, objects named by their SHA-256, and
 * the summary counts publish returns. Cases cover whole and chunked files, republishing that
 * stores nothing new, chunk deltas created and carried across releases, the release history, and
 * bad input that must fail while leaving the previous release untouched. Most tests finish with
 * verifyFolder, which must report no faults.
 */
#include "release/publish.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/sha256.hpp"
#include "manifest/chunks.hpp"
#include "manifest/manifest.hpp"
#include "engine/chunk_delta.hpp"
#include "release/fixture.hpp"
#include "release/verify.hpp"

namespace mk::release::test {
namespace {

using manifest::Manifest;

class PublishTest : public ReleaseTest {
 protected:
  fs::path game() const { return root_ / "game"; }
  fs::path out() const { return root_ / "download"; }

  // Fixes the exe path and a 1 MiB (1 << 20) chunk threshold for every call. The multi-MiB test
  // files are chunked; the small ones are stored whole.
  PublishOptions options(std::string version) const {
    PublishOptions o;
    o.game = game();
    o.out = out();
    o.version = std::move(version);
    o.exe = "bin/game.exe";
    o.chunkThreshold = 1 << 20;
    return o;
  }

  // When parsing fails, it records the error and returns an empty Manifest, so later checks fail
  // instead of dereferencing nothing.
  Manifest readBack() const {
    auto m = manifest::parse(slurp(out() / "manifest.json"));
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
    return m ? *m : Manifest{};
  }
};

TEST_F(PublishTest, ReleaseReadsBackThroughTheLaunchersParserAndObjectsHashToTheirNames) {
  put(game() / "bin" / "game.exe", "MZ game");
  // big.pak is over the threshold. "a b.dat" and copy.dat hold the same bytes, so, being named by
  // their hash, they share one object.
  put(game() / "data" / "big.pak", noise(3 << 20, 1));
  put(game() / "data" / "empty.txt", "");
  put(game() / "Readme.txt", "hello");
  put(game() / "data" / "a b.dat", "same bytes");
  put(game() / "data" / "copy.dat", "same bytes");
  put(root_ / "launcher.exe", "MZ launcher");
  PublishOptions o = options("1.0");
  o.args = {"-windowed", "two words"};
  o.notes = {"First", "Second"};
  o.date = "2026-01-02";
  o.launcher = root_ / "launcher.exe";

  auto sum = publish(o, nullptr);
  ASSERT_TRUE(sum) << sum.error().text();

  Manifest m = readBack();
  EXPECT_EQ(m.version, "1.0");
  EXPECT_EQ(m.exe, "bin/game.exe");
  EXPECT_EQ(m.args, o.args);
  EXPECT_EQ(m.notes, o.notes);
  EXPECT_EQ(m.date, "2026-01-02");
  EXPECT_TRUE(m.history.empty());
  ASSERT_TRUE(m.launcher.has_value());
  EXPECT_EQ(m.launcher->sha256, sha256Hex("MZ launcher"));
  EXPECT_EQ(m.launcher->size, 11);

  std::vector<std::string> paths;
  for (const auto& f : m.files) paths.push_back(f.path);
  // Byte order: upper case before lower case, "/" before letters.
  EXPECT_EQ(paths, (std::vector<std::string>{"Readme.txt", "bin/game.exe", "data/a b.dat",
                                             "data/big.pak", "data/copy.dat", "data/empty.txt"}));
  // Every entry must match a fresh hash of its source file. Only big.pak may carry chunks, and
  // they must equal what chunkFile yields on its own.
  for (const auto& f : m.files) {
    auto whole = manifest::hashFile(joinManifestPath(game(), f.path));
    ASSERT_TRUE(whole);
    EXPECT_EQ(f.sha256, whole->sha256) << f.path;
    EXPECT_EQ(f.size, whole->size) << f.path;
    if (f.path == "data/big.pak") {
      auto chunks = manifest::chunkFile(game() / "data" / "big.pak");
      ASSERT_TRUE(chunks);
      EXPECT_EQ(f.chunks, *chunks);
      EXPECT_GT(f.chunks.size(), 1u);
    } else {
      EXPECT_TRUE(f.chunks.empty()) << f.path;
    }
  }
  // Every stored object hashes to its name; nothing else is left in the objects folder.
  for (const std::string& name : objectNames(out())) {
    EXPECT_EQ(sha256Hex(slurp(out() / "objects" / name)), name);
  }
  // The objects folder started empty, so every object in it now was newly written and newObjects
  // must equal its count.
  EXPECT_EQ(objectNames(out()).size(), static_cast<std::size_t>(sum->newObjects));
  EXPECT_EQ(sum->files, 6);
  EXPECT_EQ(sum->chunkedFiles, 1);
  EXPECT_EQ(sum->reusedObjects, 0);
  EXPECT_TRUE(verifyFolder(out()).faults.empty());
}

TEST_F(PublishTest, ChangedKilobyteStoresOnlyTheChunksAroundIt) {
  std::string big = noise(6 << 20, 7);
  put(game() / "bin" / "game.exe", "exe");
  put(game() / "big.pak", big);
  ASSERT_TRUE(publish(options("1.0"), nullptr));
  Manifest first = readBack();
  std::set<std::string> before = objectNames(out());

  // Republishing unchanged input writes no object and no byte.
  auto again = publish(options("1.0"), nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->newObjects, 0);
  EXPECT_EQ(again->newBytes, 0);
  EXPECT_EQ(objectNames(out()), before);

  std::string changed = big;
  std::string kib = noise(1024, 99);
  // Overwrites 1 KiB at the 3 MiB mark. The change can straddle a cut, so one or two fresh chunks
  // are allowed.
  std::copy(kib.begin(), kib.end(), changed.begin() + (3 << 20));
  put(game() / "big.pak", changed);
  auto sum = publish(options("1.1"), nullptr);
  ASSERT_TRUE(sum) << sum.error().text();
  Manifest second = readBack();

  ASSERT_EQ(first.files[0].path, "big.pak");
  const auto& oldChunks = first.files[0].chunks;
  const auto& newChunks = second.files[0].chunks;
  std::set<manifest::DigestText> oldDigests;
  for (const auto& c : oldChunks) oldDigests.insert(c.sha256);
  std::set<std::string> fresh;
  for (const auto& c : newChunks) {
    if (!oldDigests.contains(c.sha256)) fresh.insert(c.sha256.str());
  }
  ASSERT_GE(oldChunks.size(), 3u);
  EXPECT_LE(fresh.size(), 2u);
  EXPECT_GE(fresh.size(), 1u);
  // Exactly the new chunks were written, each with its delta; every other object was already
  // there.
  std::set<std::string> after = objectNames(out());
  std::set<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::inserter(added, added.begin()));
  std::set<std::string> want = fresh;
  for (const auto& c : newChunks) {
    for (const auto& d : c.deltas) want.insert(manifest::deltaObjectName(c.sha256, d.base));
  }
  // Each fresh chunk has exactly one delta object, named from the chunk and its base, so the added
  // names number twice the fresh chunks.
  EXPECT_EQ(want.size(), 2 * fresh.size());
  EXPECT_EQ(added, want);
  // newObjects counts the fresh chunks only, not their delta objects.
  EXPECT_EQ(sum->newObjects, static_cast<std::int64_t>(fresh.size()));
  EXPECT_LT(sum->newBytes, std::int64_t{6 << 20} / 2);
  // New plus reused bytes equal the 6 MiB file plus the 3 bytes of game.exe, so delta objects are
  // counted in neither.
  EXPECT_EQ(sum->newBytes + sum->reusedBytes, std::int64_t{6 << 20} + 3);
  EXPECT_TRUE(verifyFolder(out()).faults.empty());
}

// The chunk of old that overlaps [at, at + size) most, the first among equals.
const manifest::Chunk& replaced(const std::vector<manifest::Chunk>& old, std::int64_t at,
                                std::int64_t size) {
  std::size_t best = 0;
  std::int64_t bestOverlap = -1, offset = 0;
  // The loop walks the old chunks while keeping each one's start offset.
  for (std::size_t k = 0; k < old.size(); offset += old[k++].size) {
    // Overlap is the smaller end minus the larger start, and it is negative when the ranges do not
    // touch. For example, at = 100 and size = 50 against a chunk at 0 of size 120 gives 150 - 100
    // = 50.
    std::int64_t overlap = std::min(at + size, offset + old[k].size) - std::max(at, offset);
    // A strict > keeps the first chunk among equal overlaps.
    if (overlap > bestOverlap) {
      best = k;
      bestOverlap = overlap;
    }
  }
  return old[best];
}

TEST_F(PublishTest, EachNewChunkGetsADeltaAgainstTheChunkItReplaces) {
  std::string v1 = noise(16 << 20, 3);
  put(game() / "bin" / "game.exe", "exe");
  put(game() / "big.pak", v1);
  ASSERT_TRUE(publish(options("1"), nullptr));
  Manifest first = readBack();
  // A first release has nothing to compare against, so its chunks carry no deltas.
  EXPECT_TRUE(first.files[0].chunks[0].deltas.empty());

  // An insertion and an overwrite further apart than a chunk can be long.
  std::string v2 = v1;
  // The 1 KiB inserted at 1 MiB shifts every later byte by 1024. The overwrite at 14 MiB keeps the
  // length.
  v2.insert(1 << 20, noise(1024, 4));
  std::string kib = noise(1024, 5);
  std::copy(kib.begin(), kib.end(), v2.begin() + (14 << 20));
  put(game() / "big.pak", v2);
  auto sum = publish(options("2"), nullptr);
  ASSERT_TRUE(sum) << sum.error().text();
  Manifest second = readBack();

  const auto& oldChunks = first.files[0].chunks;
  std::set<manifest::DigestText> oldDigests;
  for (const auto& c : oldChunks) oldDigests.insert(c.sha256);
  std::int64_t at = 0, fresh = 0, deltaBytes = 0, chunkBytes = 0;
  // at is each new chunk's start offset in v2, used to find the old chunk it replaces.
  for (const auto& c : second.files[0].chunks) {
    SCOPED_TRACE(at);
    if (oldDigests.contains(c.sha256)) {
      EXPECT_TRUE(c.deltas.empty());
    } else {
      fresh += 1;
      ASSERT_EQ(c.deltas.size(), 1u);
      const manifest::Delta& d = c.deltas[0];
      // The delta's base must be the old chunk that overlaps this one the most.
      EXPECT_EQ(d.base, replaced(oldChunks, at, c.size).sha256);
      EXPECT_LT(d.size, 4096);
      std::string delta = slurp(out() / "objects" / manifest::deltaObjectName(c.sha256, d.base));
      std::string base = slurp(out() / "objects" / d.base.view());
      EXPECT_EQ(std::ssize(delta), d.size);
      std::vector<std::uint8_t> chunk(static_cast<std::size_t>(c.size));
      // The chunk must rebuild without error from the stored base and delta objects, with the
      // listed size and digest passed along.
      Error err = applyDelta({reinterpret_cast<const std::uint8_t*>(base.data()), base.size()},
                             {reinterpret_cast<const std::uint8_t*>(delta.data()), delta.size()},
                             c.size, c.sha256, chunk);
      EXPECT_FALSE(err) << err.text();
      deltaBytes += d.size;
      chunkBytes += c.size;
    }
    at += c.size;
  }
  // The two edits are more than a chunk apart, so each makes at least one fresh chunk.
  EXPECT_GE(fresh, 2);
  EXPECT_EQ(sum->deltas, fresh);
  EXPECT_EQ(sum->deltaBytes, deltaBytes);
  EXPECT_EQ(sum->deltaChunkBytes, chunkBytes);
  VerifyReport report = verifyFolder(out());
  EXPECT_TRUE(report.faults.empty()) << ::testing::PrintToString(report.faults);
  EXPECT_EQ(report.deltas, fresh);

  // Published again, the release lists the same deltas from the objects already there.
  std::set<std::string> objects = objectNames(out());
  // Republishing 2 finds its deltas already stored. It writes none and counts them all as carried.
  auto again = publish(options("2"), nullptr);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(readBack().files, second.files);
  EXPECT_EQ(objectNames(out()), objects);
  EXPECT_EQ(again->deltas, 0);
  EXPECT_EQ(again->carriedDeltas, fresh);

  // The next release keeps them for the chunks it did not change, for players still on 1, and
  // makes its own; without deltas it lists and writes none.
  std::string v3 = v2;
  // v3 changes bytes near the start. The listed deltas must be exactly the new ones plus the
  // carried ones, and at most one earlier fresh chunk may lose its delta.
  std::copy(kib.begin(), kib.end(), v3.begin() + 100);
  put(game() / "big.pak", v3);
  auto third = publish(options("3"), nullptr);
  ASSERT_TRUE(third) << third.error().text();
  std::int64_t listed = 0;
  const Manifest back = readBack();  // kept: the loop walks into it
  for (const auto& c : back.files[0].chunks) listed += std::ssize(c.deltas);
  EXPECT_GE(third->deltas, 1);
  EXPECT_EQ(listed, third->deltas + third->carriedDeltas);
  EXPECT_GE(third->carriedDeltas, fresh - 1);
  EXPECT_TRUE(verifyFolder(out()).faults.empty());

  objects = objectNames(out());
  // Going back to v1 with deltas off lists none and writes no object, since every chunk of v1 is
  // still stored from release 1.
  put(game() / "big.pak", v1);
  PublishOptions plain = options("4");
  plain.deltas = false;
  auto fourth = publish(plain, nullptr);
  ASSERT_TRUE(fourth) << fourth.error().text();
  const Manifest plainRead = readBack();
  for (const auto& c : plainRead.files[0].chunks) EXPECT_TRUE(c.deltas.empty());
  EXPECT_EQ(objectNames(out()), objects);
  EXPECT_EQ(fourth->deltas + fourth->carriedDeltas, 0);
}

TEST_F(PublishTest, HistoryCarriesEveryEarlierReleaseNewestFirst) {
  put(game() / "bin" / "game.exe", "exe");
  PublishOptions o = options("1.0");
  o.notes = {"one"};
  o.date = "day 1";
  ASSERT_TRUE(publish(o, nullptr));
  o = options("1.1");
  o.notes = {"two a", "two b"};
  ASSERT_TRUE(publish(o, nullptr));
  o = options("1.2");
  o.notes = {"three"};
  ASSERT_TRUE(publish(o, nullptr));

  using manifest::Release;
  // 1.1 was published without a date, so its date is empty. History leaves out the current release
  // and lists 1.1 before 1.0.
  std::vector<Release> expected{{"1.1", "", {"two a", "two b"}}, {"1.0", "day 1", {"one"}}};
  EXPECT_EQ(readBack().history, expected);
  EXPECT_EQ(readBack().notes, std::vector<std::string>{"three"});

  // Publishing 1.2 again replaces it rather than listing it as its own predecessor.
  o.notes = {"three, corrected"};
  // Republishing the current version replaces its notes and leaves history as it was.
  ASSERT_TRUE(publish(o, nullptr));
  EXPECT_EQ(readBack().history, expected);
  EXPECT_EQ(readBack().notes, std::vector<std::string>{"three, corrected"});
}

TEST_F(PublishTest, BadInputFailsClearlyAndLeavesThePreviousReleaseIntact) {
  put(game() / "bin" / "game.exe", "exe");
  put(game() / "data.bin", noise(100, 3));
  ASSERT_TRUE(publish(options("1.0"), nullptr));
  const std::string manifestBefore = slurp(out() / "manifest.json");
  const std::set<std::string> objectsBefore = objectNames(out());
  put(game() / "new.bin", noise(200, 4));  // would be a new object

  struct Case {
    const char* name;
    std::function<void(PublishOptions&)> setup;
    std::string want;  // part of the error text
  };
  // Each case breaks one option of an otherwise valid 2.0 release. The error must contain the
  // expected text, the manifest bytes and object names must be unchanged, and so no object for
  // new.bin may be written.
  const std::vector<Case> cases{
      {"missing game folder", [&](PublishOptions& o) { o.game = root_ / "nowhere"; },
       "is not a folder"},
      {"unsafe exe", [](PublishOptions& o) { o.exe = "../game.exe"; }, "is not a path inside"},
      {"download folder inside the game folder",
       [&](PublishOptions& o) { o.out = game() / "download"; }, "lies inside the game folder"},
      {"missing launcher", [&](PublishOptions& o) { o.launcher = root_ / "none.exe"; },
       "launcher executable"},
      {"a note that is not UTF-8",
       [](PublishOptions& o) { o.notes = {std::string("bad \xff byte")}; }, "not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishOptions o = options("2.0");
    c.setup(o);
    auto sum = publish(o, nullptr);
    ASSERT_FALSE(sum);
    EXPECT_NE(sum.error().text().find(c.want), std::string::npos) << sum.error().text();
    EXPECT_EQ(slurp(out() / "manifest.json"), manifestBefore);
    EXPECT_EQ(objectNames(out()), objectsBefore);
  }
  // The rejected download folder inside the game folder must not have been created either.
  EXPECT_FALSE(fs::exists(game() / "download"));
}

TEST_F(PublishTest, UnwritableObjectsFolderFailsWithoutTouchingTheManifest) {
  put(game() / "bin" / "game.exe", "exe");
  ASSERT_TRUE(publish(options("1.0"), nullptr));
  const std::string manifestBefore = slurp(out() / "manifest.json");
  // A file where the objects folder should be: nothing can be stored.
  fs::remove_all(out() / "objects");
  put(out() / "objects", "not a folder");
  put(game() / "more.bin", "more");

  auto sum = publish(options("2.0"), nullptr);
  ASSERT_FALSE(sum);
  // The error names the download folder, and the earlier manifest stays byte for byte.
  EXPECT_NE(sum.error().text().find("download folder"), std::string::npos) << sum.error().text();
  EXPECT_EQ(slurp(out() / "manifest.json"), manifestBefore);
}

TEST_F(PublishTest, UnreadablePreviousManifestIsNotOverwritten) {
  put(game() / "bin" / "game.exe", "exe");
  put(out() / "manifest.json", "{ not json");
  auto sum = publish(options("1.0"), nullptr);
  ASSERT_FALSE(sum);
  // A manifest that does not parse stops publish, and the file keeps its content.
  EXPECT_NE(sum.error().text().find("manifest.json cannot be read"), std::string::npos);
  EXPECT_EQ(slurp(out() / "manifest.json"), "{ not json");
}

TEST(ReadNotes, OneNoteALineWithBlankLinesAndLineEndsDropped) {
  mk::test::TempDir dir;
  fs::path p = dir / "notes.txt";
  put(p,
      "\xEF\xBB\xBF"
      "First note\r\n\r\n  Second note  \n\nThird\n");
  auto notes = readNotes(p);
  ASSERT_TRUE(notes) << notes.error().text();
  EXPECT_EQ(*notes, (std::vector<std::string>{"First note", "Second note", "Third"}));
  // A lone 0xE9 byte followed by a newline is not valid UTF-8, so reading must fail.
  put(p, "caf\xe9\n");
  EXPECT_FALSE(readNotes(p));
}

}  // namespace
}  // namespace mk::release::test
