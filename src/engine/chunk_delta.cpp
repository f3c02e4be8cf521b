#include "engine/chunk_delta.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <memory>

#include "manifest/chunks.hpp"

namespace mk {

namespace {

Error damaged(std::string_view why) {
  return Error::make(fmt::format("{}: {}", kDamagedDelta, why));
}

struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

std::optional<DeltaSource> pickDelta(const manifest::Chunk& c, const LocalChunkMap& m) {
  std::optional<DeltaSource> best;
  for (const manifest::Delta& d : c.deltas) {
    if (best && d.size >= best->delta.size) continue;
    auto it = m.find(d.base);
    // The base is read whole into the rebuild's chunk buffer, like any chunk of the copy.
    if (it == m.end() || it->second.size <= 0 || it->second.size > manifest::kMaxChunk) continue;
    best = DeltaSource{d, it->second};
  }
  return best;
}

Error decodeDelta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> delta,
                  std::int64_t size, std::span<std::uint8_t> out) {
  if (size < 0 || static_cast<std::uint64_t>(size) > out.size()) {
    return Error::make(
        fmt::format("no room for a chunk of {} bytes in a buffer of {}", size, out.size()));
  }
  // The frame is judged by its header before anything is decoded: it must be all of the delta
  // and promise exactly the chunk, so decoding can never write past it.
  std::size_t frame = ZSTD_findFrameCompressedSize(delta.data(), delta.size());
  if (ZSTD_isError(frame) != 0) return damaged(ZSTD_getErrorName(frame));
  if (frame != delta.size()) return damaged("more than one frame");
  unsigned long long claimed = ZSTD_getFrameContentSize(delta.data(), delta.size());
  if (claimed == ZSTD_CONTENTSIZE_ERROR) return damaged("not a zstd frame");
  if (claimed == ZSTD_CONTENTSIZE_UNKNOWN) return damaged("its frame does not state its size");
  if (claimed != static_cast<std::uint64_t>(size)) {
    return damaged(fmt::format("it makes {} bytes, not the chunk's {}", claimed, size));
  }

  std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx(ZSTD_createDCtx());
  if (!dctx) return Error::make("out of memory for a delta's decoder");
  // One-shot decoding into out needs no window buffer; a frame asking for a larger window than a
  // delta ever needs is refused all the same.
  std::size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kDeltaWindowLog);
  if (ZSTD_isError(rc) == 0) rc = ZSTD_DCtx_refPrefix(dctx.get(), base.data(), base.size());
  if (ZSTD_isError(rc) != 0)
    return Error::make(fmt::format("delta decoder: {}", ZSTD_getErrorName(rc)));
  std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), static_cast<std::size_t>(size),
                                      delta.data(), delta.size());
  if (ZSTD_isError(n) != 0) return damaged(ZSTD_getErrorName(n));
  if (n != static_cast<std::size_t>(size)) {
    return damaged(fmt::format("it made {} bytes, not the chunk's {}", n, size));
  }
  return {};
}

Error applyDelta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> delta,
                 std::int64_t size, std::string_view digest, std::span<std::uint8_t> out) {
  if (Error e = decodeDelta(base, delta, size, out)) return e;
  if (!manifest::sameHash(out.first(static_cast<std::size_t>(size)), digest)) {
    return damaged("the rebuilt chunk does not match its digest");
  }
  return {};
}

}  // namespace mk
