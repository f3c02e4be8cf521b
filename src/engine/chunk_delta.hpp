// Chunks rebuilt from a delta instead of fetched whole. For a chunk of a new release the download
// folder may hold, beside the chunk itself, zstd frames made against the chunk it replaced (the
// old chunk is the frame's prefix, "patch from"): a few kilobytes for a small edit, applied at
// memory speed against a chunk the installed copy already holds. The manifest lists them per
// chunk (manifest::Delta); their objects are named by manifest::deltaObjectName.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "engine/plan.hpp"
#include "manifest/manifest.hpp"

namespace mk {

inline constexpr std::string_view kDamagedDelta = "the delta is damaged";

// The largest window a delta frame may ask for: the base and the chunk, 8 MiB each at most.
inline constexpr int kDeltaWindowLog = 24;

// A delta the rebuild can use for a chunk: the manifest's record of it and where its base sits in
// the installed copy.
struct DeltaSource {
  manifest::Delta delta;
  LocalChunk base;
};

// Of the deltas listed for chunk c, the smallest whose base the installed copy holds (by m, the
// copy's chunk map, with a size the rebuild reads); the first listed among equals. None when c
// lists no delta or the copy holds none of their bases. Whether c itself is in the copy is the
// caller's question (reusable): a chunk at hand needs no delta.
std::optional<DeltaSource> pickDelta(const manifest::Chunk& c, const LocalChunkMap& m);

// Rebuilds the chunk of size bytes with the given digest from base (the base chunk's bytes) and
// delta (the delta object's bytes) into out[0, size); out must hold at least size bytes, and
// nothing past size is written. Memory beyond out is zstd's fixed decoding state, whatever the
// delta says: a delta that is not exactly one zstd frame, whose frame does not state its size or
// states another than size, asks for a window over 2^kDeltaWindowLog or does not decode is refused,
// as is a result whose digest differs; each error starts with kDamagedDelta. On failure out holds
// unspecified bytes. The base need not be verified by the caller: a wrong base cannot pass the
// digest check.
Error applyDelta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> delta,
                 std::int64_t size, std::string_view digest, std::span<std::uint8_t> out);
// applyDelta without the digest check, for a caller that checks the result another way (a rebuild
// checks the whole file's digest, and each chunk only when that fails). A wrong base or a delta
// made against other bytes gives wrong bytes, not an error.
Error decodeDelta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> delta,
                  std::int64_t size, std::span<std::uint8_t> out);

}  // namespace mk
