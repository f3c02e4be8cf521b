// The content-defined chunker and the file digests. Cutting runs on the caller's thread while
// SHA-256 runs on a worker (BlockPipeline), so a stream costs little more than its digest.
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

// Digests the chunk bytes between the cuts. Runs on a pipeline worker.
struct ChunkDigests {
  Sha256 sha;
  std::int64_t length = 0;
  std::vector<Chunk> chunks;

  void consume(const BlockPipeline::Block& b) {
    std::size_t from = 0;
    for (std::size_t cut : b.cuts) {
      sha.update(b.bytes.data() + from, cut - from);
      length += static_cast<std::int64_t>(cut - from);
      chunks.push_back(Chunk{length, toHex(sha.finish())});
      length = 0;
      from = cut;
    }
    sha.update(b.bytes.data() + from, b.bytes.size() - from);
    length += static_cast<std::int64_t>(b.bytes.size() - from);
  }

  void close() {
    if (length > 0) chunks.push_back(Chunk{length, toHex(sha.finish())});
    length = 0;
  }
};

// Fills buf from in until it is full or the stream ends. Sets eof at the end of the stream.
std::size_t fill(Reader& in, std::span<std::uint8_t> buf, bool& eof, Error& err) {
  std::size_t n = 0;
  while (n < buf.size()) {
    std::size_t got = in.read(buf.subspan(n), err);
    n += std::min(got, buf.size() - n);
    if (err) return n;
    if (got == 0) {
      eof = true;
      return n;
    }
  }
  return n;
}

}  // namespace

const std::array<std::uint64_t, 256>& gearTable() { return kGear; }

Result<std::vector<Chunk>> splitChunks(Reader& in) { return splitChunks(in, nullptr); }

Result<std::vector<Chunk>> splitChunks(Reader& in, Sha256* whole) {
  ChunkDigests digests;
  std::vector<BlockPipeline::Consumer> consumers;
  consumers.emplace_back([&digests](const BlockPipeline::Block& b) { digests.consume(b); });
  if (whole != nullptr) {
    consumers.emplace_back([whole](const BlockPipeline::Block& b) { whole->update(b.bytes); });
  }
  BlockPipeline pipe(std::move(consumers));
  Cutter cutter;
  for (bool eof = false; !eof;) {
    std::span<std::uint8_t> buf = pipe.acquire();
    Error err;
    std::size_t n = fill(in, buf, eof, err);
    // The chunks found so far are dropped; the pipeline's destructor abandons its queue.
    if (err) return fail(err);
    if (n == 0) break;
    std::vector<std::size_t>& cuts = pipe.cuts();
    cuts.clear();
    cutter.scan(buf.first(n), cuts);
    pipe.publish(n);
  }
  pipe.finish();
  digests.close();
  return std::move(digests.chunks);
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
    std::size_t n = fill(*f, buf, eof, err);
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
