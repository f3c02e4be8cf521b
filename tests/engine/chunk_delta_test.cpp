/*
 * Tests how chunk deltas are built, applied and chosen. DeltaMaker writes a zstd delta of a chunk
 * against a base chunk. applyDelta rebuilds the chunk into a buffer the caller provides and
 * refuses a wrong size, more than one frame, a frame that does not state its size, or a digest
 * mismatch. pickDelta chooses the smallest listed delta whose base the installed copy holds in
 * full. The DeltaUpdate fixture publishes a changed chunked file and checks that an update either
 * applies the deltas or fetches each affected whole chunk once, both with and without fetch-ahead
 * workers.
 */
#include "engine/chunk_delta.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "engine/update.hpp"
#include "manifest/chunks.hpp"
#include "engine_fixture.hpp"
#include "release/delta.hpp"

namespace mk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The delta the publisher writes for chunk against base.
Bytes deltaOf(const Bytes& base, const Bytes& chunk) {
  // A failure is recorded in the test, but the bytes are still returned, so the caller goes on.
  release::DeltaMaker maker;
  Bytes out;
  Error err = maker.make(base, chunk, out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

std::string digestOf(const Bytes& b) { return sha256Hex(b.data(), b.size()); }

// Applies delta into a buffer with room to spare, which must stay untouched past the chunk.
Error apply(const Bytes& base, const Bytes& delta, const Bytes& want, Bytes& got) {
  // 64 sentinel bytes of 0xA5 sit past the chunk. Any write beyond want.size() is reported, and
  // the buffer is then cut back so it can be compared.
  got.assign(want.size() + 64, 0xA5);
  Error err = applyDelta(base, delta, std::ssize(want), digestOf(want), got);
  for (std::size_t i = want.size(); i < got.size(); ++i) {
    if (got[i] != 0xA5) ADD_FAILURE() << "byte " << i << " past the chunk was written";
  }
  got.resize(want.size());
  return err;
}

TEST(ChunkDelta, SmallEditsCostAboutTheirOwnSizeAndRebuildTheChunkExactly) {
  // A typical chunk, and one as large as the chunker's largest with a kibibyte inserted: the
  // publisher's match finder must reach across the whole base of either.
  for (std::size_t size :
       {std::size_t{3} << 20, static_cast<std::size_t>(manifest::kMaxChunk) - 1024}) {
    // One base of 3 MiB and one of kMaxChunk - 1024 bytes. Inserting 1024 bytes into the second
    // makes a chunk of exactly kMaxChunk.
    const Bytes base = bytes(test::noise(size, 11));
    const Bytes kib = bytes(test::noise(1024, 12));
    struct Case {
      const char* name;
      Bytes chunk;
    } cases[] = {
        {"insertion", {}}, {"overwrite", {}}, {"scattered", {}}, {"cut", {}}, {"same", base},
    };
    cases[0].chunk = base;
    // Inserts at 1048576, which shifts everything after it.
    cases[0].chunk.insert(cases[0].chunk.begin() + (1 << 20), kib.begin(), kib.end());
    cases[1].chunk = base;
    // Overwrites 1024 bytes at 2 MiB, so the size stays the same.
    std::copy(kib.begin(), kib.end(), cases[1].chunk.begin() + (2 << 20));
    cases[2].chunk = base;
    // Three 100-byte patches: at the start, in the middle, and ending exactly at the last byte.
    for (std::size_t at : {std::size_t{0}, size / 2, base.size() - 100}) {
      std::copy(kib.begin(), kib.begin() + 100, cases[2].chunk.begin() + at);
    }
    // Drops 4096 bytes from each end, so the chunk is 8192 bytes shorter than the base.
    cases[3].chunk.assign(base.begin() + 4096, base.end() - 4096);

    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", base of " + std::to_string(size) + " bytes");
      Bytes delta = deltaOf(base, c.chunk);
      // Each edit is at most 1 KiB, so a delta under 2 KiB shows that the match finder found the
      // rest of the base.
      EXPECT_LT(delta.size(), 2048u);
      EXPECT_TRUE(release::worthKeeping(std::ssize(delta), std::ssize(c.chunk)));
      Bytes got;
      Error err = apply(base, delta, c.chunk, got);
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(got == c.chunk);
    }
  }
}

TEST(ChunkDelta, DamagedOrForeignDeltasAreRefusedNeverOverrun) {
  const Bytes base = bytes(test::noise(1 << 20, 21));
  Bytes chunk = base;
  // 1048576 + 700 = 1049276 bytes, the size named in the error texts below.
  chunk.insert(chunk.begin() + 5000, 700, 'x');
  const Bytes good = deltaOf(base, chunk);
  ASSERT_GT(good.size(), 40u);

  Bytes longer = chunk;
  longer.push_back('y');
  // A valid frame followed by a copy of itself.
  Bytes twoFrames = good;
  twoFrames.insert(twoFrames.end(), good.begin(), good.end());
  // A frame that does not state its size: the decoder could not be bounded by it.
  Bytes unsized(ZSTD_compressBound(chunk.size()));
  {
    // With the content size flag off, the frame header omits the size. A buffer of
    // ZSTD_compressBound lets one ZSTD_e_end call finish, and a return of 0 confirms that
    // everything was flushed.
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ASSERT_EQ(ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0)), 0u);
    ZSTD_outBuffer out{unsized.data(), unsized.size(), 0};
    ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
    std::size_t left = ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
    ZSTD_freeCCtx(c);
    ASSERT_EQ(left, 0u);
    unsized.resize(out.pos);
  }

  struct Case {
    const char* name;
    Bytes delta;
    Bytes base;
    // When this is empty, only the kDamagedDelta prefix is checked.
    std::string why;  // what the error says after kDamagedDelta
  } cases[] = {
      {"empty", {}, base, ""},
      {"not zstd", bytes("this is not a zstd frame at all, not even close"), base, ""},
      {"cut short", Bytes(good.begin(), good.end() - 5), base, ""},
      {"two frames", twoFrames, base, "more than one frame"},
      {"larger result", deltaOf(base, longer), base,
       "it makes 1049277 bytes, not the chunk's 1049276"},
      {"smaller result", deltaOf(base, Bytes(chunk.begin(), chunk.end() - 1)), base,
       "it makes 1049275 bytes, not the chunk's 1049276"},
      {"unsized", unsized, base, "its frame does not state its size"},
      {"other base", good, bytes(test::noise(1 << 20, 22)), ""},
      {"no base", good, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes got;
    Error err = apply(c.base, c.delta, chunk, got);
    ASSERT_TRUE(err);
    // rfind with a start position of 0 returns 0 only when the text begins with the prefix.
    EXPECT_EQ(err.text().rfind(kDamagedDelta, 0), 0u) << err.text();
    if (!c.why.empty()) {
      EXPECT_EQ(err.text(), std::string(kDamagedDelta) + ": " + c.why);
    }
  }
  // Every single flipped bit: refused, or (a bit zstd does not need, such as the window size)
  // the exact chunk all the same; never other bytes.
  int refused = 0;
  // Bit i is bit i % 8 of byte i / 8, so every bit of the delta is tried once.
  for (std::size_t i = 0; i < good.size() * 8; ++i) {
    Bytes d = good;
    d[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    Bytes got;
    if (Error err = apply(base, d, chunk, got)) {
      EXPECT_EQ(err.text().rfind(kDamagedDelta, 0), 0u) << err.text();
      ++refused;
    } else {
      EXPECT_TRUE(got == chunk) << "bit " << i;
    }
  }
  // The check uses integer arithmetic: more than 90% of the flips must be refused outright.
  EXPECT_GT(refused, static_cast<int>(good.size() * 8 * 9 / 10));
}

TEST(ChunkDelta, WrongDigestOrTooSmallABufferIsAnError) {
  // 600 << 10 is 614400 bytes. Flipping one bit keeps the size and changes the digest.
  const Bytes base = bytes(test::noise(600 << 10, 31));
  Bytes chunk = base;
  chunk[1000] ^= 1;
  const Bytes delta = deltaOf(base, chunk);
  Bytes out(chunk.size());

  // Given the base's digest instead of the chunk's, the size matches but the digest check fails.
  Error err = applyDelta(base, delta, std::ssize(chunk), digestOf(base), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            std::string(kDamagedDelta) + ": the rebuilt chunk does not match its digest");
  // Digests are compared as written: upper case never matches.
  std::string upper = digestOf(chunk);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An error is expected here, because the digest text is compared as written.
  EXPECT_TRUE(applyDelta(base, delta, std::ssize(chunk), upper, out));
  EXPECT_FALSE(applyDelta(base, delta, std::ssize(chunk), digestOf(chunk), out));
  EXPECT_TRUE(out == chunk);

  // The buffer is one byte short, so applyDelta must refuse before writing. That is why every byte
  // still holds 0x11 afterwards.
  Bytes small(chunk.size() - 1, 0x11);
  err = applyDelta(base, delta, std::ssize(chunk), digestOf(chunk), small);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "no room for a chunk of 614400 bytes in a buffer of 614399");
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](std::uint8_t b) { return b == 0x11; }));
}

TEST(ChunkDelta, PicksTheSmallestDeltaWhoseBaseTheInstalledCopyHolds) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  // Keys map to the offset and size of a chunk in the installed copy.
  const LocalChunkMap copy = {
      {a, {0, 1000}},
      {b, {1000, 2000}},
      {c, {3000, manifest::kMaxChunk + 1}},  // never read whole: not a base
  };
  struct Case {
    const char* name;
    std::vector<manifest::Delta> deltas;
    std::optional<std::string> base;  // the pick, if any
  } cases[] = {
      {"no deltas", {}, std::nullopt},
      {"base absent", {{d, 10}}, std::nullopt},
      {"base too large", {{c, 10}}, std::nullopt},
      {"the one held", {{d, 10}, {b, 500}}, b},
      {"smallest of those held", {{a, 900}, {d, 10}, {b, 500}, {c, 5}}, b},
      {"first among equals", {{b, 500}, {a, 500}}, b},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A chunk of 4000 bytes with its own digest, listing the case's deltas.
    manifest::Chunk chunk{4000, std::string(64, 'e'), k.deltas};
    auto pick = pickDelta(chunk, copy);
    ASSERT_EQ(pick.has_value(), k.base.has_value());
    if (!pick) continue;
    EXPECT_EQ(pick->delta.base, *k.base);
    EXPECT_EQ(pick->base.off, copy.at(*k.base).off);
    EXPECT_EQ(pick->base.size, copy.at(*k.base).size);
    // Only a is listed at 900 and b at 500, so the picked size follows from which base won.
    EXPECT_EQ(pick->delta.size, k.base == a ? 900 : 500);
  }
}

// An update of a chunked file whose changed chunks list deltas against the installed copy's.
class DeltaUpdate : public test::EngineTest {
 protected:
  // 12 MiB of old content. The new content overwrites 100 bytes at 6 MiB and inserts 8 bytes at 9
  // MiB, so only the chunks around those points change.
  std::string oldContent = test::noise(12 << 20, 71);
  std::string newContent;
  manifest::Manifest m;

  void SetUp() override {
    EngineTest::SetUp();
    newContent = oldContent;
    newContent.replace(6 << 20, 100, std::string(100, 'd'));
    newContent.insert(9 << 20, "inserted");
    m.version = "2";
    m.exe = "bin/game.exe";
    m.files.push_back(chunkedFile("data/big.pak", newContent));
  }

  // Lists a delta for every chunk the old copy lacks, against the old chunk at the same offset;
  // serve is given the delta's object name, the base and the chunk, and returns the delta's
  // bytes, serving what it likes.
  using Serve = std::function<Bytes(const std::string& name, const Bytes& base, Bytes chunk)>;
  // The base is the first old chunk whose end passes the start offset of the new chunk.
  void addDeltas(const Serve& serve) {
    test::StringReader r(oldContent);
    auto old = manifest::splitChunks(r);
    ASSERT_TRUE(old);
    std::int64_t at = 0;
    for (manifest::Chunk& c : m.files[0].chunks) {
      // A new chunk equal to an old one is already held, so no delta is listed for it.
      bool kept = std::any_of(old->begin(), old->end(), [&](const auto& o) { return o == c; });
      if (!kept) {
        std::int64_t oldAt = 0;
        for (const auto& o : *old) {
          if (oldAt + o.size > at) {
            Bytes base = bytes(oldContent.substr(static_cast<std::size_t>(oldAt),
                                                 static_cast<std::size_t>(o.size)));
            Bytes chunk = bytes(
                newContent.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(c.size)));
            Bytes delta = serve(manifest::deltaObjectName(c.sha256, o.sha256), base, chunk);
            // The listed size is whatever serve returned, even when the server will not hand those
            // bytes out.
            c.deltas.push_back(manifest::Delta{o.sha256, std::ssize(delta)});
            break;
          }
          oldAt += o.size;
        }
      }
      at += c.size;
    }
  }
};

TEST_F(DeltaUpdate, ChangedChunksComeAsDeltasAndAnyFailureFallsBackToTheWholeChunk) {
  auto put = [&](const std::string& name, const Bytes& delta) {
    server.put("objects/" + name, std::string(delta.begin(), delta.end()));
    return delta;
  };
  struct Case {
    const char* name;
    Serve serve;
    bool applied;
  };
  Case cases[] = {
      {"delta applied",
       [&](const std::string& n, const Bytes& b, Bytes ch) { return put(n, deltaOf(b, ch)); },
       true},
      {"404 for the delta",
       [&](const std::string& n, const Bytes& b, Bytes ch) {
         // The delta is still listed, but its object fails with a 404.
         server.addFault("objects/" + n, {test::Fault::Kind::Status, 404, 0, 1});
         return deltaOf(b, ch);
       },
       false},
      {"damaged delta",
       [&](const std::string& n, const Bytes& b, Bytes ch) {
         Bytes d = deltaOf(b, ch);
         d[d.size() / 2] ^= 0x40;
         return put(n, d);
       },
       false},
      {"wrong result",
       [&](const std::string& n, const Bytes& b, Bytes ch) {
         // The delta rebuilds the right number of bytes but the wrong ones, so only the digest
         // check can refuse it.
         ch[ch.size() / 3] ^= 0x01;  // a delta to other bytes of the same size
         return put(n, deltaOf(b, ch));
       },
       false},
  };
  // The loop alone, and with workers fetching the deltas ahead of it.
  for (int connections : {0, kFetchAheadConnections}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", connections " + std::to_string(connections));
      // The chunks are rebuilt for every case, because addDeltas appends to each chunk's delta
      // list.
      m.files[0].chunks = chunkedFile("data/big.pak", newContent).chunks;
      addDeltas(c.serve);
      server.setManifest(manifest::encode(m));
      // Every case starts from the old file alone, with no record of a finished install.
      std::filesystem::remove_all(l->game);
      std::filesystem::remove(l->base / ".installed.json");
      writeGameFile("data/big.pak", oldContent);
      l = make(server.url());
      resetUI();
      server.clearRequests();
      Engine e = engine();
      e.fetchAhead = connections;
      UpdateResult r = update(e, false);
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_TRUE(readText(gamePath("data/big.pak")) == newContent);
      // A failed delta falls back to the whole chunk instead of being retried.
      for (const std::string& d : fakeUI.details) EXPECT_EQ(d.find("retrying"), d.npos) << d;
      std::vector<std::string> requests = objectRequests();
      auto deltaAsked = std::count_if(requests.begin(), requests.end(), [](const std::string& x) {
        // Requests whose name contains ".from-" are counted as delta requests, and all others as
        // whole chunks.
        return x.find(".from-") != x.npos;
      });
      auto wholeAsked = std::count_if(requests.begin(), requests.end(), [](const std::string& x) {
        return x.find(".from-") == x.npos;
      });
      auto listed = std::count_if(m.files[0].chunks.begin(), m.files[0].chunks.end(),
                                  [](const manifest::Chunk& x) { return !x.deltas.empty(); });
      EXPECT_GT(listed, 0);
      EXPECT_EQ(deltaAsked, listed);  // each delta asked for once, by a worker or the loop
      const auto& last = fakeUI.reports.back();
      EXPECT_EQ(last.got, last.total);
      if (c.applied) {
        EXPECT_EQ(wholeAsked, 0);  // only the deltas travelled
        // Only the small deltas were downloaded, so the total stays under 64 KiB.
        EXPECT_LT(last.total, 64 << 10);
      } else {
        // Each refused delta led to one whole-chunk fetch.
        EXPECT_EQ(wholeAsked, deltaAsked);  // each failure fetched its chunk once
      }
    }
  }
}

}  // namespace
}  // namespace mk
