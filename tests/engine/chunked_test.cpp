/*
 * Tests that a chunked file is rebuilt from three sources: chunks verified at the head of the
 * .part, chunks found in the installed copy, and chunks fetched whole from the server. Each test
 * first scans the installed copy into a LocalChunkMap and the .part into a ResumePoint, then
 * passes both to rebuildFile with a Progress. The scans are only a plan, so the rebuild must still
 * produce the right file when the disk changes after them. Server request logs, UI details,
 * recorded sleeps and the cached file state show which path each chunk took.
 */
#include "engine/chunked.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include "engine/download.hpp"
#include "engine/progress.hpp"
#include "engine_fixture.hpp"

namespace mk {
namespace {

using test::Fault;

class Chunked : public test::EngineTest {
 protected:
  // Runs both scans and then the rebuild. The ResumePoint is moved in. A fresh Progress sized to
  // f.size is used unless the caller passes one to inspect afterwards.
  Error rebuild(const manifest::File& f, Progress* use = nullptr) {
    LocalChunkMap m = scanOld(l->game, f, sink);
    ResumePoint r = scanPart(l->game, f, sink);
    Progress own = newProgress(engine(), f.size);
    return rebuildFile(f, m, std::move(r), use ? *use : own);
  }
  // Chunks are fetched whole, so each object request is one chunk fetch.
  std::size_t fetchedChunks() const { return objectRequests().size(); }
};

TEST_F(Chunked, ReusesTheInstalledCopyAroundAnInsertion) {
  std::string old = test::noise(12 << 20, 7);
  std::string now = old;
  // Inserting 1000 bytes at 6 MiB shifts everything after it. The test expects only one or two
  // chunks around the insertion to be missing from the installed copy.
  now.insert(6 << 20, std::string(1000, 'x'));
  writeGameFile("data/big.pak", old);
  manifest::File f = chunkedFile("data/big.pak", now);
  ASSERT_GE(f.chunks.size(), 4u);

  LocalChunkMap m = scanOld(l->game, f, sink);
  std::size_t missing = 0;
  // Counts the manifest chunks whose digest the scan did not find; only these may be fetched.
  for (const auto& c : f.chunks) missing += m.contains(c.sha256) ? 0 : 1;
  EXPECT_GE(missing, 1u);
  EXPECT_LE(missing, 2u);

  ASSERT_FALSE(rebuild(f));
  EXPECT_EQ(readText(gamePath(f.path)), now);
  EXPECT_EQ(fetchedChunks(), missing);
  // The first detail line is the one reported while the installed copy is read.
  EXPECT_EQ(fakeUI.details.front(), "Comparing data/big.pak with the new version");
  // The cached state takes the new digest, and a finished rebuild leaves no .part.
  EXPECT_EQ(l->files.find(f.path)->sha256, f.sha256);
  EXPECT_FALSE(std::filesystem::exists(partPath(gamePath(f.path))));
}

TEST_F(Chunked, ResumesAfterTheVerifiedHeadOfThePart) {
  std::string content = test::noise(12 << 20, 9);
  manifest::File f = chunkedFile("big.pak", content);
  ASSERT_GE(f.chunks.size(), 4u);
  // The .part holds these three chunks, half of the fourth and trailing junk. Only the three whole
  // chunks can match.
  std::int64_t three = f.chunks[0].size + f.chunks[1].size + f.chunks[2].size;
  std::string part = content.substr(0, static_cast<std::size_t>(three + f.chunks[3].size / 2));
  part += "garbage past the head";
  std::filesystem::create_directories(l->game);
  ASSERT_FALSE(writeFile(partPath(gamePath("big.pak")), part));

  ResumePoint r = scanPart(l->game, f, sink);
  // The resume point stops after the last whole matching chunk: 3 chunks, with size equal to their
  // byte total.
  EXPECT_EQ(r.chunks, 3);
  EXPECT_EQ(r.size, three);
  EXPECT_EQ(fakeUI.details.back(), "Checking what was already downloaded of big.pak");

  ASSERT_FALSE(rebuild(f));
  EXPECT_EQ(readText(gamePath("big.pak")), content);
  auto reqs = objectRequests();
  // Chunks 0 to 2 come from the .part. Every other chunk is fetched, including the half chunk,
  // which is fetched again from its start.
  ASSERT_EQ(reqs.size(), f.chunks.size() - 3);
  EXPECT_EQ(reqs.front(), f.chunks[3].sha256 + "|");  // no Range: chunks come whole
}

TEST_F(Chunked, ResumedHeadInstalledCopyAndFetchedChunksMakeOneFile) {
  std::string old = test::noise(14 << 20, 11);
  std::string now = old;
  now.insert(9 << 20, std::string(1000, 'y'));
  writeGameFile("big.pak", old);
  manifest::File f = chunkedFile("big.pak", now);
  ASSERT_GE(f.chunks.size(), 5u);
  // The .part holds exactly the first two chunks. The insertion at 9 MiB lies later, so the rest
  // comes partly from the installed copy.
  const std::int64_t head = f.chunks[0].size + f.chunks[1].size;
  ASSERT_FALSE(writeFile(partPath(gamePath(f.path)), now.substr(0, head)));

  LocalChunkMap m = scanOld(l->game, f, sink);
  ResumePoint r = scanPart(l->game, f, sink);
  ASSERT_EQ(r.chunks, 2);
  std::vector<std::string> want;
  // Builds the expected requests in order: the chunks from index 2 on that the installed copy
  // lacks.
  for (std::size_t i = 2; i < f.chunks.size(); ++i) {
    if (!m.contains(f.chunks[i].sha256)) want.push_back(f.chunks[i].sha256 + "|");
  }
  // The list is non-empty and shorter than the remainder, so all three sources feed one rebuild.
  ASSERT_FALSE(want.empty());
  ASSERT_LT(want.size(), f.chunks.size() - 2);
  Progress p = newProgress(engine(), f.size);
  ASSERT_FALSE(rebuildFile(f, m, std::move(r), p));
  EXPECT_EQ(readText(gamePath(f.path)), now);
  EXPECT_EQ(objectRequests(), want);
  EXPECT_EQ(l->files.find(f.path)->sha256, f.sha256);
}

TEST_F(Chunked, ChangesOnDiskAfterTheScanAreNeverInstalled) {
  std::string old = test::noise(12 << 20, 12);
  std::string now = old;
  now.insert(6 << 20, std::string(1000, 'z'));
  manifest::File f = chunkedFile("c.pak", now);
  ASSERT_GE(f.chunks.size(), 4u);
  const std::int64_t head = f.chunks[0].size;
  // This assertion matters because chunk 0 becomes the .part head and chunk 1 must be reusable
  // from the installed copy.
  ASSERT_LT(head + f.chunks[1].size, 6 << 20);  // both chunks are in the installed copy
  struct Case {
    const char* name;
    // Changes the game folder between the scan and the rebuild.
    std::function<void()> change;
    std::vector<std::string> fetched;
  } cases[] = {
      {"a reused chunk of the installed copy is overwritten",
       [&] {
         std::string changed = old;
         // Flips one bit ten bytes into chunk 1, so the map entry for that chunk no longer matches
         // the disk.
         changed[static_cast<std::size_t>(head) + 10] ^= 0x20;  // inside the second chunk
         writeGameFile(f.path, changed);
       },
       {f.chunks[1].sha256 + "|"}},
      {"the resumed .part is cut short",
       [&] { ASSERT_FALSE(writeFile(partPath(gamePath(f.path)), now.substr(0, 1000))); },
       {}},
  };
  // Each pass restores the old installed copy and a one-chunk .part before scanning, because the
  // previous pass replaced the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeGameFile(f.path, old);
    ASSERT_FALSE(writeFile(partPath(gamePath(f.path)), now.substr(0, head)));
    LocalChunkMap m = scanOld(l->game, f, sink);
    ResumePoint r = scanPart(l->game, f, sink);
    ASSERT_EQ(r.chunks, 1);
    c.change();
    // Clears the log after the change, so only the rebuild's requests are checked.
    server.clearRequests();
    Progress p = newProgress(engine(), f.size);
    ASSERT_FALSE(rebuildFile(f, m, std::move(r), p));
    EXPECT_EQ(readText(gamePath(f.path)), now);
    // What changed is fetched again; the insertion's chunks come from the server either way.
    auto reqs = objectRequests();
    for (const auto& want : c.fetched)
      EXPECT_NE(std::find(reqs.begin(), reqs.end(), want), reqs.end());
  }
}

TEST_F(Chunked, RepeatedDigestsAndMismatchedSizes) {
  std::string a = test::noise(200000, 1), b = test::noise(150000, 2);
  writeGameFile("f.bin", a);  // one chunk: shorter than the minimum
  std::string digestA = server.putObject(a), digestB = server.putObject(b);
  // The content is a, b, a, so the digest of a appears twice, at two offsets.
  manifest::File f{"f.bin",
                   static_cast<std::int64_t>(2 * a.size() + b.size()),
                   sha256Hex(a + b + a),
                   {{200000, digestA}, {150000, digestB}, {200000, digestA}}};
  ASSERT_FALSE(rebuild(f));
  EXPECT_EQ(readText(gamePath("f.bin")), a + b + a);
  // The installed copy holds a at offset 0. The map serves both copies of a, and only b is
  // fetched.
  EXPECT_EQ(objectRequests(), std::vector<std::string>{digestB + "|"});

  // A map entry whose size differs is not used.
  server.clearRequests();
  writeGameFile("f.bin", a);
  // This entry is one byte shorter than the manifest's 200000, so it is ignored and all three
  // chunks are fetched, a twice.
  LocalChunkMap wrong{{digestA, LocalChunk{0, 199999}}};
  Progress p = newProgress(engine(), f.size);
  // An empty ResumePoint takes nothing from a .part.
  ASSERT_FALSE(rebuildFile(f, wrong, {}, p));
  EXPECT_EQ(objectRequests().size(), 3u);
}

TEST_F(Chunked, DamagedPiecesAreRetriedAndCountedOutOfTheProgress) {
  std::string content = test::noise((8 << 20) + 300000, 4);
  manifest::File f = chunkedFile("p.bin", content);
  ASSERT_GE(f.chunks.size(), 2u);
  const std::string obj = "objects/" + f.chunks[1].sha256;
  // Three faults on chunk 1: extra bytes, a short body and changed bytes. Each fails the chunk's
  // check and is retried.
  server.addFault(obj, Fault{Fault::Kind::Extra, 0, 0, 1});
  server.addFault(obj, Fault{Fault::Kind::Short, 0, 0, 1});
  server.addFault(obj, Fault{Fault::Kind::Corrupt, 0, 10, 1});
  Progress p = newProgress(engine(), f.size);
  ASSERT_FALSE(rebuild(f, &p));
  EXPECT_EQ(readText(gamePath("p.bin")), content);
  EXPECT_EQ(fakeUI.details,
            (std::vector<std::string>{"a downloaded piece was damaged; retrying (1/5)",
                                      "a downloaded piece was damaged; retrying (2/5)",
                                      "a downloaded piece was damaged; retrying (3/5)"}));
  // The wait grows by two seconds with each retry.
  EXPECT_EQ(sleptSeconds(), (std::vector<long>{2, 4, 6}));
  // Failed attempts took their bytes back: done counts each fetched chunk once.
  EXPECT_EQ(p.got(), f.size);
}

TEST_F(Chunked, SixFailuresKeepTheChunksWrittenBefore) {
  std::string content = test::noise((8 << 20) + 300000, 5);
  manifest::File f = chunkedFile("q.bin", content);
  ASSERT_GE(f.chunks.size(), 2u);
  // Six failures in a row, one more than the five retries allowed.
  server.addFault("objects/" + f.chunks[1].sha256, Fault{Fault::Kind::Status, 503, 0, 6});
  Error err = rebuild(f);
  EXPECT_EQ(err.text(), "server answered 503 Service Unavailable");
  EXPECT_EQ(fakeUI.details.size(), 5u);
  EXPECT_EQ(sleptSeconds(), (std::vector<long>{2, 4, 6, 8, 10}));
  // The .part keeps chunk 0, which was written before the failure, and nothing of chunk 1.
  EXPECT_EQ(readText(partPath(gamePath("q.bin"))),
            content.substr(0, static_cast<std::size_t>(f.chunks[0].size)));
}

TEST_F(Chunked, AWrongManifestLeavesNothingBehind) {
  std::string content = test::noise(12 << 20, 6);
  manifest::File f = chunkedFile("r.bin", content);
  ASSERT_GE(f.chunks.size(), 3u);
  // Every chunk is right but the whole-file digest cannot match, so only the final check fails.
  f.sha256 = sha256Hex("something else");
  // All fetched; or all but the last in the installed copy, which are then checked one by one
  // and found right, so only the fetched chunk travels.
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "from the installed copy" : "fetched");
    std::filesystem::remove_all(l->game);
    // The installed copy is the content less its last byte, so every chunk but the last is found
    // there.
    if (installed) writeGameFile("r.bin", content.substr(0, content.size() - 1));
    server.clearRequests();
    EXPECT_EQ(rebuild(f).text(), "rebuilt file is damaged; run the launcher again");
    // On failure the .part is removed and the installed copy stays as it was, or stays absent.
    EXPECT_FALSE(std::filesystem::exists(partPath(gamePath("r.bin"))));
    EXPECT_EQ(readText(gamePath("r.bin")),
              installed ? content.substr(0, content.size() - 1) : "<missing>");
    EXPECT_EQ(fetchedChunks(), installed ? 1u : f.chunks.size());
  }
}

TEST_F(Chunked, PauseInAChunkRefetchesItWithoutCountingAnAttempt) {
  std::string content = test::noise((8 << 20) + 300000, 8);
  manifest::File f = chunkedFile("s.bin", content);
  Pauser pause;
  test::PauseWatchUI watch(pause);
  pauseSwitch = &pause;
  sink = &watch;
  // The server holds the first chunk's body after 100000 bytes, so the pause lands mid-chunk.
  server.holdAfter("objects/" + f.chunks[0].sha256, 100000);
  Progress p = newProgress(engine(), f.size);
  Error err = Error::make("not run");
  // The rebuild runs on its own thread because it blocks while paused. err starts as an error, so
  // a worker that never ran fails the test.
  std::thread worker([&] { err = rebuild(f, &p); });
  ASSERT_TRUE(server.waitHeld());
  pause.set(true);
  server.release();
  watch.held.wait();
  // The paused attempt's bytes are out of the count again.
  EXPECT_EQ(watch.reports.back().got, 0);
  pause.set(false);
  worker.join();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(readText(gamePath("s.bin")), content);
  // One extra request: the paused chunk is fetched again from its start.
  EXPECT_EQ(objectRequests().size(), f.chunks.size() + 1);
  // No retry message appears, so the pause did not count as a failed attempt.
  EXPECT_TRUE(watch.details.empty());
  EXPECT_EQ(p.got(), f.size);
}

}  // namespace
}  // namespace mk
