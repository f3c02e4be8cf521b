// The content-defined chunker and the file digests. Cutting runs on the caller's thread while
// SHA-256 runs on workers (BlockPipeline), neighbouring chunks on different ones, so a stream
// costs less than its digest on more than one core.
#include "manifest/chunks.hpp"

#include <algorithm>

#include "base/sha256.hpp"
#include "manifest/block_pipeline.hpp"
#include "platform/file.hpp"

namespace mk::manifest {

namespace {

constexpr std::array<std::uint64_t, 256> makeGear() {
  std::array<std::uint64_t, 256> t{};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (auto& e : t) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    e = z ^ (z >> 31);
  }
  return t;
}

constexpr std::array<std::uint64_t, 256> kGear = makeGear();

// The boundary test depends only on the last 64 bytes: each step shifts h left by one.
constexpr std::int64_t kWindow = 64;

// Finds the cut points of a stream fed to it block by block. Holds the rolling hash and the
// length of the current chunk across blocks, so cuts never depend on how the stream was read.
class Cutter {
 public:
  // Appends to cuts the end offset of every chunk that ends inside bytes.
  void scan(std::span<const std::uint8_t> bytes, std::vector<std::size_t>& cuts) {
    const std::uint8_t* base = bytes.data();
    std::size_t n = bytes.size();
    std::size_t p = 0;
    while (p < n) {
      // No cut comes before the minimum length, and h only depends on the last 64 bytes, so
      // the first bytes of a chunk need not be looked at.
      if (length_ < kMinChunk - kWindow) {
        std::size_t skip = std::min<std::size_t>(n - p, kMinChunk - kWindow - length_);
        p += skip;
        length_ += static_cast<std::int64_t>(skip);
        h_ = 0;
        continue;
      }
      // Bytes that roll into h without being tested.
      while (p < n && length_ < kMinChunk - 1) {
        h_ = (h_ << 1) + kGear[base[p]];
        ++p;
        ++length_;
      }
      if (p == n) break;
      // Bytes tested for a boundary, up to the maximum length.
      std::size_t end = p + std::min<std::size_t>(n - p, kMaxChunk - length_);
      std::size_t q = find(base, p, end);
      length_ += static_cast<std::int64_t>(q - p);
      p = q;
      if (q < end || length_ == kMaxChunk) {
        if (q < end) {
          ++p;
          ++length_;
        }
        cuts.push_back(p);
        length_ = 0;
        h_ = 0;
      }
    }
  }

 private:
  // Rolls bytes [p, end) into h and returns the first offset whose byte makes h a boundary,
  // or end. On a boundary h is left before that byte.
  std::size_t find(const std::uint8_t* base, std::size_t p, std::size_t end) {
    constexpr std::uint64_t kBelow = ~kBoundaryMask + 1;  // h below this is a boundary
    std::uint64_t h = h_;
    // Two bytes a step: h after both is 4h + (2 gear[b0] + gear[b1]), so from one step to the
    // next the dependency chain is one multiply-add instead of two; h after the first byte is
    // only tested. A step that finds a boundary is redone byte by byte below.
    while (end - p >= 16) {
      std::size_t q = p;
      bool hit = false;
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        std::uint64_t g0 = kGear[base[q]], g1 = kGear[base[q + 1]];
        std::uint64_t h1 = (h << 1) + g0;
        std::uint64_t h2 = (h << 2) + ((g0 << 1) + g1);
        if (h1 < kBelow || h2 < kBelow) {
          hit = true;
          break;
        }
        h = h2;
        q += 2;
      }
      p = q;
      if (hit) break;
    }
    for (; p < end; ++p) {
      std::uint64_t next = (h << 1) + kGear[base[p]];
      if ((next & kBoundaryMask) == 0) break;
      h = next;
    }
    h_ = h;
    return p;
  }

  std::uint64_t h_ = 0;
  std::int64_t length_ = 0;
};

// Digests the chunk bytes between the cuts, for the chunks of one lane: lane k of n takes the
// chunks whose index is k modulo n, so neighbouring chunks are digested side by side on n
// pipeline workers. Every lane follows every cut, so each knows where its chunks lie.
struct ChunkDigests {
  std::size_t lane = 0;
  std::size_t lanes = 1;
  Sha256 sha;
  std::int64_t length = 0;  // of the current chunk, whichever lane digests it
  std::size_t index = 0;    // of the current chunk in the stream
  std::vector<std::pair<std::size_t, Chunk>> chunks;  // this lane's, by index

  bool mine() const { return index % lanes == lane; }

  void consume(const BlockPipeline::Block& b) {
    std::size_t from = 0;
    for (std::size_t cut : b.cuts) {
      length += static_cast<std::int64_t>(cut - from);
      if (mine()) {
        sha.update(b.bytes.data() + from, cut - from);
        chunks.emplace_back(index, Chunk{length, toHex(sha.finish())});
      }
      length = 0;
      ++index;
      from = cut;
    }
    if (mine()) sha.update(b.bytes.data() + from, b.bytes.size() - from);
    length += static_cast<std::int64_t>(b.bytes.size() - from);
  }

  void close() {
    if (length > 0 && mine()) chunks.emplace_back(index, Chunk{length, toHex(sha.finish())});
    length = 0;
  }
};

// Two lanes: on two cores the chunk digests, the file digest and the cutting all overlap.
constexpr std::size_t kDigestLanes = 2;
// Room for the lanes to work a whole chunk apart (chunks average about 2.5 MiB).
constexpr std::size_t kChunkerBlocks = 8;

}  // namespace

const std::array<std::uint64_t, 256>& gearTable() { return kGear; }

Result<std::vector<Chunk>> splitChunks(Reader& in) { return splitChunks(in, nullptr); }

Result<std::vector<Chunk>> splitChunks(Reader& in, Sha256* whole) {
  std::vector<ChunkDigests> lanes(kDigestLanes);
  std::vector<BlockPipeline::Consumer> consumers;
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    ChunkDigests& d = lanes[k];
    d.lane = k;
    d.lanes = lanes.size();
    consumers.emplace_back([&d](const BlockPipeline::Block& b) { d.consume(b); });
  }
  if (whole != nullptr) {
    consumers.emplace_back([whole](const BlockPipeline::Block& b) { whole->update(b.bytes); });
  }
  BlockPipeline pipe(std::move(consumers), kChunkerBlocks);
  Cutter cutter;
  for (bool eof = false; !eof;) {
    std::span<std::uint8_t> buf = pipe.acquire();
    Error err;
    std::size_t n = readFull(in, buf, eof, err);
    // The chunks found so far are dropped; the pipeline's destructor abandons its queue.
    if (err) return fail(err);
    if (n == 0) break;
    std::vector<std::size_t>& cuts = pipe.cuts();
    cuts.clear();
    cutter.scan(buf.first(n), cuts);
    pipe.publish(n);
  }
  pipe.finish();
  std::size_t count = 0;
  for (ChunkDigests& d : lanes) {
    d.close();
    count += d.chunks.size();
  }
  std::vector<Chunk> chunks(count);
  for (ChunkDigests& d : lanes) {
    for (auto& [index, chunk] : d.chunks) chunks[index] = std::move(chunk);
  }
  return chunks;
}

Result<std::vector<Chunk>> chunkFile(const std::filesystem::path& path) {
  auto f = mk::File::open(path, mk::File::Mode::Read);
  if (!f) return fail(f.error());
  return splitChunks(*f);
}

Result<FileHash> hashFile(const std::filesystem::path& path) {
  auto f = mk::File::open(path, mk::File::Mode::Read);
  if (!f) return fail(f.error());
  Sha256 sha;
  BlockPipeline pipe({[&sha](const BlockPipeline::Block& b) { sha.update(b.bytes); }});
  std::int64_t total = 0;
  for (bool eof = false; !eof;) {
    std::span<std::uint8_t> buf = pipe.acquire();
    Error err;
    std::size_t n = readFull(*f, buf, eof, err);
    if (err) return fail(err);
    if (n == 0) break;
    total += static_cast<std::int64_t>(n);
    pipe.publish(n);
  }
  pipe.finish();
  return FileHash{toHex(sha.finish()), total};
}

bool sameHash(std::span<const std::uint8_t> bytes, std::string_view expected) {
  return expected.size() == 64 && sha256Hex(bytes.data(), bytes.size()) == expected;
}

}  // namespace mk::manifest
