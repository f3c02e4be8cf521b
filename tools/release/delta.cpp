#include "release/delta.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

#include "engine/chunk_delta.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"
#include "platform/large_buffer.hpp"

namespace mk::release {

namespace {

// zstd's fastest regular level finds the unchanged runs of a chunk as well as the slowest levels
// do (a 1 KiB edit costs about 1 KiB at level 1 and at 19), so publishing with deltas stays close
// to publishing without them.
constexpr int kLevel = 1;
// Its match finder alone, with a table of 2^20 positions, finds every run of the base, moved or
// not, in chunks up to the chunker's maximum: the same deltas as long-distance matching for about
// two thirds of its time (a smaller table misses runs of 8 MiB chunks).
constexpr int kHashLog = 20;

Error zstdError(std::size_t rc) {
  return Error::make(fmt::format("making a delta: {}", ZSTD_getErrorName(rc)));
}

}  // namespace

void DeltaMaker::FreeCCtx::operator()(ZSTD_CCtx_s* c) const { ZSTD_freeCCtx(c); }

DeltaMaker::DeltaMaker() : cctx_(ZSTD_createCCtx()) {}
DeltaMaker::~DeltaMaker() = default;

Error DeltaMaker::make(std::span<const std::uint8_t> base, std::span<const std::uint8_t> chunk,
                       std::vector<std::uint8_t>& out) {
  if (!cctx_) return Error::make("making a delta: out of memory");
  if (std::ssize(base) > manifest::kMaxChunk || std::ssize(chunk) > manifest::kMaxChunk) {
    return Error::make("making a delta: a chunk over the chunker's maximum");
  }
  ZSTD_CCtx* c = cctx_.get();
  // The window reaches from the end of the chunk back to the start of the base, so every byte of
  // the base can be matched.
  for (auto [param, value] :
       {std::pair{ZSTD_c_compressionLevel, kLevel}, std::pair{ZSTD_c_windowLog, kDeltaWindowLog},
        std::pair{ZSTD_c_hashLog, kHashLog}, std::pair{ZSTD_c_enableLongDistanceMatching, 0},
        std::pair{ZSTD_c_contentSizeFlag, 1}, std::pair{ZSTD_c_checksumFlag, 0}}) {
    if (std::size_t rc = ZSTD_CCtx_setParameter(c, param, value); ZSTD_isError(rc) != 0) {
      return zstdError(rc);
    }
  }
  if (std::size_t rc = ZSTD_CCtx_refPrefix(c, base.data(), base.size()); ZSTD_isError(rc) != 0) {
    return zstdError(rc);
  }
  const std::size_t room = ZSTD_compressBound(static_cast<std::size_t>(manifest::kMaxChunk));
  if (!frame_) frame_.reset(new std::uint8_t[room]);
  std::size_t n = ZSTD_compress2(c, frame_.get(), room, chunk.data(), chunk.size());
  if (ZSTD_isError(n) != 0) {
    (void)ZSTD_CCtx_reset(c, ZSTD_reset_session_only);  // the next delta starts clean
    return zstdError(n);
  }
  out.assign(frame_.get(), frame_.get() + n);
  return {};
}

bool worthKeeping(std::int64_t deltaSize, std::int64_t chunkSize) {
  // Below half, the bytes a player saves outweigh the delta's cost: a second object on the server
  // and, should it ever fail, the chunk fetched after it (1.5 chunks at the worst).
  return deltaSize > 0 && deltaSize <= chunkSize / 2;
}

}  // namespace mk::release

namespace mk::release {

namespace {

// One delta to make or find: chunk `chunk` (its digest and size) against the old chunk `base`.
struct Task {
  manifest::DigestText chunk;
  std::int64_t size = 0;
  manifest::DigestText base;
  std::int64_t baseSize = 0;
  std::int64_t made = 0;  // the delta's bytes once kept; 0 when there is none
  bool fresh = false;     // written by this run
};

// The index of the chunk of old that overlaps [at, at + size) most, the first among equals;
// from is the first old chunk that ends after at, fromOffset its offset. None when none overlaps.
std::optional<std::size_t> mostOverlapping(const std::vector<manifest::Chunk>& old,
                                           std::size_t from, std::int64_t fromOffset,
                                           std::int64_t at, std::int64_t size) {
  std::optional<std::size_t> best;
  std::int64_t bestOverlap = 0;
  for (std::size_t k = from; k < old.size() && fromOffset < at + size; ++k) {
    std::int64_t overlap = std::min(at + size, fromOffset + old[k].size) - std::max(at, fromOffset);
    if (overlap > bestOverlap) {
      best = k;
      bestOverlap = overlap;
    }
    fromOffset += old[k].size;
  }
  return best;
}

// The deltas to consider: per chunk record of files (file, chunk), the task it takes, if any.
struct Plan {
  std::vector<Task> tasks;                                              // one per delta name
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> uses;  // file, chunk, task
};

Plan planDeltas(const std::vector<manifest::File>& files, const manifest::Manifest& prev) {
  std::map<std::string_view, const manifest::File*> before;
  for (const manifest::File& f : prev.files) {
    if (!f.chunks.empty()) before.emplace(f.path, &f);
  }
  Plan plan;
  std::map<std::string, std::size_t> byName;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto it = before.find(files[i].path);
    if (it == before.end() || files[i].chunks.empty()) continue;
    const std::vector<manifest::Chunk>& old = it->second->chunks;
    // A chunk the old version holds is copied from the installed copy: it needs no delta.
    std::set<std::string_view> held;
    for (const manifest::Chunk& c : old) held.insert(c.sha256);
    std::size_t from = 0;
    std::int64_t fromOffset = 0, at = 0;
    for (std::size_t j = 0; j < files[i].chunks.size(); ++j) {
      const manifest::Chunk& c = files[i].chunks[j];
      while (from < old.size() && fromOffset + old[from].size <= at) fromOffset += old[from++].size;
      auto k = held.contains(c.sha256) ? std::nullopt
                                       : mostOverlapping(old, from, fromOffset, at, c.size);
      at += c.size;
      if (!k || old[*k].size > manifest::kMaxChunk || c.size > manifest::kMaxChunk) continue;
      std::string name = manifest::deltaObjectName(c.sha256, old[*k].sha256);
      auto [pos, added] = byName.emplace(std::move(name), plan.tasks.size());
      if (added) plan.tasks.push_back({c.sha256, c.size, old[*k].sha256, old[*k].size, 0, false});
      plan.uses.emplace_back(i, j, pos->second);
    }
  }
  return plan;
}

// Adds d to deltas unless a delta from the same base is listed already.
bool addDelta(std::vector<manifest::Delta>& deltas, const manifest::Delta& d) {
  if (std::any_of(deltas.begin(), deltas.end(),
                  [&](const manifest::Delta& e) { return e.base == d.base; })) {
    return false;
  }
  deltas.push_back(d);
  return true;
}

// Buffers of one thread, kept from one delta to the next and never cleared: a release changes
// many chunks, and fresh or zeroed buffers of megabytes each time cost more than the deltas
// themselves.
struct Buffers {
  DeltaMaker maker;
  LargeBuffer base{static_cast<std::size_t>(manifest::kMaxChunk)};
  LargeBuffer chunk{static_cast<std::size_t>(manifest::kMaxChunk)};
  std::vector<std::uint8_t> delta;
};

// Reads the object digest, which must be exactly size bytes (at most the chunker's maximum),
// into the start of buf; the bytes read.
Result<std::span<const std::uint8_t>> readObject(const ObjectStore& store, std::string_view digest,
                                                 std::int64_t size, std::uint8_t* buf) {
  if (size < 0 || size > manifest::kMaxChunk) {
    return fail(Error::make(fmt::format("objects/{}: a chunk over the chunker's maximum", digest)));
  }
  auto f = File::open(store.pathOf(digest), File::Mode::Read);
  if (!f) return fail(f.error());
  auto got = f->size();
  if (!got) return fail(got.error());
  if (*got != size) {
    return fail(
        Error::make(fmt::format("objects/{} is {} bytes, not the chunk's {}", digest, *got, size)));
  }
  std::span<std::uint8_t> bytes(buf, static_cast<std::size_t>(size));
  if (Error err = f->readAt(bytes, 0)) return fail(err);
  return std::span<const std::uint8_t>(bytes);
}

// Makes or finds task's delta; t.made stays 0 when there is none worth keeping.
Error runTask(Task& t, const ObjectStore& store, Buffers& b) {
  std::string name = manifest::deltaObjectName(t.chunk, t.base);
  if (auto st = statFile(store.pathOf(name)); st && !st->isDir) {
    if (worthKeeping(st->size, t.size)) t.made = st->size;
    return {};
  }
  // An old chunk pruned from the folder leaves nothing to make the delta from.
  if (!store.has(t.base)) return {};
  auto base = readObject(store, t.base, t.baseSize, b.base.data());
  if (!base) return base.error().wrap("reading a chunk of the previous release");
  auto chunk = readObject(store, t.chunk, t.size, b.chunk.data());
  if (!chunk) return chunk.error().wrap("reading a chunk of the new release");
  if (Error err = b.maker.make(*base, *chunk, b.delta)) return err;
  if (!worthKeeping(std::ssize(b.delta), t.size)) return {};
  if (Error err = store.putBytes(name, b.delta)) return err;
  t.made = std::ssize(b.delta);
  t.fresh = true;
  return {};
}

}  // namespace

Result<DeltaCounts> addDeltas(std::vector<manifest::File>& files, const manifest::Manifest& prev,
                              const ObjectStore& store, int workers) {
  Plan plan = planDeltas(files, prev);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  Error first;  // guarded by mu
  auto work = [&] {
    Buffers buffers;
    while (!failed) {
      std::size_t k = next++;
      if (k >= plan.tasks.size()) return;
      if (Error err = runTask(plan.tasks[k], store, buffers)) {
        std::lock_guard lock(mu);
        if (!first) first = err;
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < workers && static_cast<std::size_t>(i) < plan.tasks.size(); ++i) {
    threads.emplace_back(work);
  }
  work();
  for (std::thread& t : threads) t.join();
  if (first) return fail(first);

  DeltaCounts counts;
  for (const Task& t : plan.tasks) {
    if (!t.fresh) continue;
    counts.made += 1;
    counts.madeBytes += t.made;
    counts.replacedBytes += t.size;
  }
  // Deltas of earlier releases for chunks that are still current, where their objects remain.
  std::map<std::string_view, const std::vector<manifest::Delta>*> listed;
  for (const manifest::File& f : prev.files) {
    for (const manifest::Chunk& c : f.chunks) {
      if (!c.deltas.empty()) listed.emplace(c.sha256, &c.deltas);
    }
  }
  std::map<std::string, bool> present;
  for (manifest::File& f : files) {
    for (manifest::Chunk& c : f.chunks) {
      auto it = listed.find(c.sha256);
      if (it == listed.end()) continue;
      for (const manifest::Delta& d : *it->second) {
        std::string name = manifest::deltaObjectName(c.sha256, d.base);
        auto [pos, added] = present.emplace(name, false);
        if (added) pos->second = store.has(name);
        if (pos->second && d.size <= c.size && addDelta(c.deltas, d)) counts.carried += 1;
      }
    }
  }
  for (auto [file, chunk, task] : plan.uses) {
    const Task& t = plan.tasks[task];
    if (t.made > 0) (void)addDelta(files[file].chunks[chunk].deltas, {t.base, t.made});
  }
  return counts;
}

}  // namespace mk::release
