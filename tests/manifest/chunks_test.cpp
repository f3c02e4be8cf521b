/*
 * Tests the content-defined chunker and the file digest helpers against fixed expectations. A
 * shared 12 MiB pseudo-random check stream (12582912 bytes) is built once per suite, and the four
 * expected chunks in kCheckChunks add up to exactly that length. The test readers feed the stream
 * in chosen read sizes, as zeros, or with a failure partway. This shows that cut points depend
 * only on content, not on how reads are sliced. Other tests pin the minimum and maximum cut rules,
 * how errors pass through, and the on-disk wrappers chunkFile and hashFile.
 */
#include "manifest/chunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "platform/file.hpp"
#include "support/temp_dir.hpp"

namespace mk::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Serves a buffer in reads of at most the given sizes, taken in turn.
class SliceReader : public Reader {
 public:
  // Each read is capped by the next entry of caps, cycling. Caps {1, 65536} alternate reads of 1
  // byte and up to 64 KiB.
  SliceReader(std::span<const std::uint8_t> data, std::vector<std::size_t> caps)
      : data_(data), caps_(std::move(caps)) {}
  SliceReader(std::span<const std::uint8_t> data, std::size_t cap)
      : SliceReader(data, std::vector<std::size_t>{cap}) {}
  std::size_t read(std::span<std::uint8_t> buf, Error&) override {
    // The modulo wraps the cap index, so a single-entry caps list gives every read the same cap.
    std::size_t cap = caps_[next_++ % caps_.size()];
    std::size_t n = std::min({buf.size(), cap, data_.size()});
    std::copy_n(data_.begin(), n, buf.begin());
    // Consumed bytes are dropped from the front, so once data_ is empty every later read returns
    // 0, which ends the stream.
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::vector<std::size_t> caps_;
  std::size_t next_ = 0;
};

// `size` zero bytes without holding them.
class ZeroReader : public Reader {
 public:
  explicit ZeroReader(std::size_t size) : left_(size) {}
  std::size_t read(std::span<std::uint8_t> buf, Error&) override {
    // Hands out zeros until left_ reaches 0, after which it returns 0 as end of stream. This lets
    // a 20 MiB input run without a 20 MiB buffer.
    std::size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.begin(), n, 0);
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

// Delivers `good` bytes of zeros, then fails.
class FailingReader : public Reader {
 public:
  FailingReader(std::size_t good, Error err) : zeros_(good), err_(std::move(err)) {}
  std::size_t read(std::span<std::uint8_t> buf, Error& err) override {
    // The error is set only on the read that finds the zeros used up, so the chunker sees exactly
    // `good` bytes before the failure.
    std::size_t n = zeros_.read(buf, err);
    if (n == 0) err = err_;
    return n;
  }

 private:
  ZeroReader zeros_;
  Error err_;
};

// The check stream: byte i is the top 8 bits of s(i+1) of Knuth's MMIX generator.
Bytes lcgStream(std::size_t size) {
  Bytes out(size);
  // The generator starts from state 0 and keeps the top byte of the state after each step. The
  // stream, and with it kCheckChunks, is fully determined by size.
  std::uint64_t s = 0;
  for (auto& b : out) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<std::uint8_t>(s >> 56);
  }
  return out;
}

// The 1 MiB default cap makes reads smaller than the stream. On failure this still returns an
// empty list, so the expectation that follows fails cleanly instead of crashing.
std::vector<Chunk> split(std::span<const std::uint8_t> data, std::size_t cap = 1 << 20) {
  SliceReader r(data, cap);
  auto chunks = splitChunks(r);
  EXPECT_TRUE(chunks.has_value()) << chunks.error().text();
  return chunks.value_or(std::vector<Chunk>{});
}

std::string hexOf(std::span<const std::uint8_t> data) {
  return sha256Hex(data.data(), data.size());
}

class ChunkerTest : public ::testing::Test {
 protected:
  // Allocated once for the whole suite and freed in TearDownTestSuite, so the 12 MiB stream is not
  // rebuilt for each test.
  static void SetUpTestSuite() { checkBytes = new Bytes(lcgStream(12582912)); }
  static void TearDownTestSuite() {
    delete checkBytes;
    checkBytes = nullptr;
  }
  static const Bytes& check() { return *checkBytes; }

  static inline const std::vector<Chunk> kCheckChunks = {
      {817697, "6d02982ee86b2fbf20bd5e38e1749c90ca203b4b54021dbf3a4e6749e7885150"},
      {8325141, "6887aee73d66637d8c4b8dee1ef2c17d8ffe46f9c76eb00e415eca54ba98bd23"},
      {2847047, "ee8f02093a694b28af78f44cf82b5c7e8b8ccbf4e26d5160eaf0eb30cd79732f"},
      {593027, "b6b3ce2601223aafccb82fa5cce489c93537ba6e718e1bb645fd7010b3198e4b"},
  };

 private:
  static inline Bytes* checkBytes = nullptr;
};

// Pins a few entries of the gear table. A change to the table would move every cut point in the
// tests below.
TEST(Gear, MatchesTheCheckValues) {
  const auto& g = gearTable();
  EXPECT_EQ(g[0], 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g[1], 0x06C45D188009454FULL);
  EXPECT_EQ(g[2], 0xF88BB8A8724C81ECULL);
  EXPECT_EQ(g[3], 0x1B39896A51A8749BULL);
  EXPECT_EQ(g[255], 0xCBDC6D34B7C7534DULL);
}

TEST_F(ChunkerTest, CutsTheCheckStream) { EXPECT_EQ(split(check()), kCheckChunks); }

TEST_F(ChunkerTest, CutsDoNotDependOnReadSizes) {
  using Caps = std::vector<std::size_t>;
  const Caps cases[] = {
      {65536},
      {7777},
      {(1 << 20) + 3},
      {check().size()},
      // Mixed sizes put single-byte reads all over the stream and across block ends.
      {1, 65536, 1, 2, 7777, 1, 500000, 3},
  };
  for (const Caps& caps : cases) {
    SliceReader r(check(), caps);
    auto chunks = splitChunks(r);
    ASSERT_TRUE(chunks.has_value());
    EXPECT_EQ(*chunks, kCheckChunks) << "first read size " << caps[0];
  }
  // Single-byte reads throughout, over a stream that still has a content boundary.
  auto head = std::span(check()).first(2 << 20);
  SliceReader ones(head, 1);
  auto chunks = splitChunks(ones);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ(chunks->front(), kCheckChunks.front());
}

TEST_F(ChunkerTest, AnInsertionChangesOnlyTheChunkAroundIt) {
  // Inserts 1000 bytes of 0xFF at offset 100000, inside the first chunk. Only that chunk grows
  // (817697 + 1000 = 818697), and the later cuts resynchronise on content.
  Bytes edited(check().begin(), check().begin() + 100000);
  edited.insert(edited.end(), 1000, 0xFF);
  edited.insert(edited.end(), check().begin() + 100000, check().end());
  auto chunks = split(edited);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].size, 818697);
  EXPECT_EQ(chunks[0].sha256, hexOf(std::span(edited).first(818697)));
  EXPECT_EQ(std::vector(chunks.begin() + 1, chunks.end()),
            std::vector(kCheckChunks.begin() + 1, kCheckChunks.end()));
}

TEST_F(ChunkerTest, ShortStreamsAreOneChunk) {
  // Any stream shorter than kMinChunk has no cut, so it yields one chunk covering all of it. An
  // empty stream yields no chunks at all.
  for (std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{kMinChunk - 1}}) {
    auto head = std::span(check()).first(n);
    EXPECT_EQ(split(head), (std::vector<Chunk>{{static_cast<std::int64_t>(n), hexOf(head)}}));
  }
  EXPECT_TRUE(split({}).empty());
}

TEST_F(ChunkerTest, FeedsTheWholeStreamToTheFileDigest) {
  SliceReader r(check(), 50000);
  Sha256 whole;
  // The optional digest receives every byte read, so finishing it gives the SHA-256 of the whole
  // stream next to the chunk list.
  auto chunks = splitChunks(r, &whole);
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(*chunks, kCheckChunks);
  EXPECT_EQ(toHex(whole.finish()), hexOf(check()));
}

TEST(Chunker, ZerosAreCutOnlyAtTheMaximum) {
  // All-zero data never meets the content boundary, so cuts fall only at the maximum. Here 20 MiB
  // becomes 8 MiB + 8 MiB + 4 MiB, and the two full chunks share a digest.
  ZeroReader r(20971520);
  auto chunks = splitChunks(r);
  ASSERT_TRUE(chunks.has_value());
  const std::string full = "2daeb1f36095b44b318410b3f4e8b5d989dcc7bb023d1426c492dab0a3053e74";
  EXPECT_EQ(*chunks,
            (std::vector<Chunk>{
                {8388608, full},
                {8388608, full},
                {4194304, "bb9f8df61474d25e71fa00722318cd387396ca1736605e1248821cc0de3d3af8"},
            }));
}

TEST(Chunker, TakesABoundaryFromTheMinimumLengthOn) {
  // After a run of zeros these three bytes bring the hash below the boundary.
  const std::uint8_t kTrigger[] = {5, 116, 6};
  auto stream = [&](std::size_t at) {
    Bytes b(at, 0);
    b.insert(b.end(), std::begin(kTrigger), std::end(kTrigger));
    b.resize(b.size() + 100000, 0);
    return b;
  };
  // With the trigger starting at kMinChunk - 3, it ends exactly at kMinChunk, the first length at
  // which a boundary may be taken. The chunk is cut there and the 100000 trailing zeros form the
  // second chunk.
  Bytes exact = stream(kMinChunk - 3);
  auto chunks = split(exact);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size, kMinChunk);
  EXPECT_EQ(chunks[0].sha256, hexOf(std::span(exact).first(kMinChunk)));
  EXPECT_EQ(chunks[1].size, 100000);

  // One byte earlier the boundary falls before the minimum and is not taken.
  Bytes early = stream(kMinChunk - 4);
  EXPECT_EQ(split(early),
            (std::vector<Chunk>{{static_cast<std::int64_t>(early.size()), hexOf(early)}}));
}

TEST(Chunker, AReadFailureDropsTheChunks) {
  const Error broken = Error::make("disk on fire");
  // Fails in the first block, and again after the digest workers have started.
  for (std::size_t good : {std::size_t{1000}, std::size_t{20 << 20}}) {
    FailingReader r(good, broken);
    auto chunks = splitChunks(r);
    ASSERT_FALSE(chunks.has_value()) << good;
    EXPECT_TRUE(is(chunks.error(), broken));

    FailingReader r2(good, broken);
    Sha256 whole;
    auto chunks2 = splitChunks(r2, &whole);
    ASSERT_FALSE(chunks2.has_value());
    EXPECT_TRUE(is(chunks2.error(), broken));
  }
}

using test::TempDir;

TEST_F(ChunkerTest, ChunkFileCutsTheFileOnDisk) {
  TempDir dir;
  auto path = dir / "big.pak";
  ASSERT_FALSE(writeFile(path, {reinterpret_cast<const char*>(check().data()), check().size()}));
  auto chunks = chunkFile(path);
  ASSERT_TRUE(chunks.has_value()) << chunks.error().text();
  EXPECT_EQ(*chunks, kCheckChunks);

  // The error for a missing path is expected to be marked as coming from a file operation.
  auto missing = chunkFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().fromFileOp());
}

TEST_F(ChunkerTest, HashFileDigestsAndCountsTheWholeFile) {
  TempDir dir;
  struct Case {
    const char* name;
    std::size_t size;
  } cases[] = {{"empty", 0}, {"small", 1000}, {"blocks", (3 << 20) + 5}};
  for (const auto& c : cases) {
    auto path = dir / c.name;
    auto bytes = std::span(check()).first(c.size);
    ASSERT_FALSE(writeFile(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
    auto h = hashFile(path);
    ASSERT_TRUE(h.has_value()) << h.error().text();
    EXPECT_EQ(h->sha256, hexOf(bytes)) << c.name;
    EXPECT_EQ(h->size, static_cast<std::int64_t>(c.size)) << c.name;
  }
  EXPECT_EQ(hashFile(dir / "empty")->sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = hashFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().fromFileOp());
}

// The comparison is exact text. Upper-case hex, a 63-character prefix, an extra trailing
// character, and the digest of different bytes (the first four) must all be rejected.
TEST(SameHash, ComparesLowerCaseTextExactly) {
  const std::string text = "hello";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size());
  const std::string lower = sha256Hex(text);
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_TRUE(sameHash(bytes, lower));
  EXPECT_FALSE(sameHash(bytes, upper));
  EXPECT_FALSE(sameHash(bytes, lower.substr(0, 63)));
  EXPECT_FALSE(sameHash(bytes, lower + "0"));
  EXPECT_FALSE(sameHash(bytes.first(4), lower));
}

}  // namespace
}  // namespace mk::manifest
