// Chunk deltas for a release: zstd frames that rebuild a new chunk with the chunk it replaced as
// the frame's prefix ("patch from"), applied by launchers with applyDelta.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "manifest/manifest.hpp"
#include "release/store.hpp"

struct ZSTD_CCtx_s;

namespace mk::release {

// Makes deltas one after another; keeps its compression state between them. One per thread.
class DeltaMaker {
 public:
  DeltaMaker();
  ~DeltaMaker();
  DeltaMaker(const DeltaMaker&) = delete;
  DeltaMaker& operator=(const DeltaMaker&) = delete;

  // The delta that rebuilds chunk from base, into out (replacing what it held). Both are at most
  // the chunker's maximum; the frame states the chunk's size and asks for a window of at most
  // 2^kDeltaWindowLog bytes, as launchers require.
  Error make(std::span<const std::uint8_t> base, std::span<const std::uint8_t> chunk,
             std::vector<std::uint8_t>& out);

 private:
  struct FreeCCtx {
    void operator()(ZSTD_CCtx_s* c) const;
  };
  std::unique_ptr<ZSTD_CCtx_s, FreeCCtx> cctx_;
  // Room for the largest frame, allocated once and never cleared: a delta is mostly a few
  // kilobytes, and zeroing megabytes for each one cost more than making it.
  std::unique_ptr<std::uint8_t[]> frame_;
};

// Whether a delta of deltaSize bytes is worth keeping for a chunk of chunkSize bytes: it must
// save at least half the chunk.
bool worthKeeping(std::int64_t deltaSize, std::int64_t chunkSize);

struct DeltaCounts {
  std::int64_t made = 0;           // deltas written by this run
  std::int64_t madeBytes = 0;      // their bytes
  std::int64_t replacedBytes = 0;  // the bytes of the chunks they rebuild
  std::int64_t carried = 0;        // deltas of earlier releases listed again
};

// Lists deltas in the chunk records of files, the new release's files with their chunks, whose
// objects store already holds. For each chunk that the same path's chunk list in prev lacks, a
// delta against the old chunk it replaces (the one that overlaps it most by position) is made
// from the two objects and written as objects/<chunk>.from-<old> when worthKeeping; one already
// there is listed as it is. A chunk that prev lists with deltas keeps those whose objects remain,
// so a player a few releases behind still finds one. Runs on workers threads (at least one).
Result<DeltaCounts> addDeltas(std::vector<manifest::File>& files, const manifest::Manifest& prev,
                              const ObjectStore& store, int workers);

}  // namespace mk::release
