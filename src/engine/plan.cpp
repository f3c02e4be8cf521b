/*
 * Builds each stale file's FilePlan. For a chunked file, scanPart verifies how much of the .part
 * already matches the new chunk list, the installed copy's chunks are mapped by digest either from
 * the recorded release (copyOf, listedChunks) or by cutting the file (scanOld), and planChunks
 * gives every remaining chunk a source while summing server bytes and disk growth. A file without
 * chunks is fetched whole, resuming from its .part's length. RecordedRelease parses its file once,
 * on the first call that passes the cache checks, and hands out pointers into it.
 */
#include "engine/plan.hpp"

#include <fmt/format.h>

#include "engine/chunk_delta.hpp"
#include "engine/transfer.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"

namespace mk {

bool reusable(const LocalChunkMap& m, const manifest::Chunk& c) {
  auto it = m.find(c.sha256);
  // Reusable only when the digest is known, its recorded size matches the chunk's, and the chunk
  // is no larger than kMaxChunk.
  return it != m.end() && it->second.size == c.size && c.size <= manifest::kMaxChunk;
}

LocalChunkMap scanOld(const std::filesystem::path& game, const manifest::File& f,
                      UpdateSink* sink) {
  LocalChunkMap m;
  std::filesystem::path target = joinManifestPath(game, f.path);
  if (!statFile(target)) return m;
  if (sink != nullptr) sink->detail(fmt::format("Comparing {} with the new version", f.path));
  auto chunks = manifest::chunkFile(target);
  if (!chunks) return m;
  std::int64_t off = 0;
  // Offsets accumulate chunk sizes and a digest seen twice keeps its later offset: chunks A 4, B
  // 8, A 4 give B at 4 and A at 12.
  for (const auto& c : *chunks) {
    m[c.sha256] = LocalChunk{off, c.size};
    off += c.size;
  }
  return m;
}

LocalChunkMap listedChunks(const manifest::File& installed) {
  LocalChunkMap m;
  std::int64_t off = 0;
  for (const auto& c : installed.chunks) {
    m[c.sha256] = LocalChunk{off, c.size};
    off += c.size;
  }
  return m;
}

const manifest::File* RecordedRelease::copyOf(const std::filesystem::path& game,
                                              const FileStateCache& files,
                                              const manifest::File& f) {
  const FileState* known = files.find(f.path);
  // Without a cache entry, or when the new file has no chunks, there is nothing for a listed chunk
  // map to serve.
  if (known == nullptr || f.chunks.empty()) return nullptr;
  auto st = statFile(joinManifestPath(game, f.path));
  // The copy on disk must still have the size and modification time the cache recorded, or it may
  // have changed since.
  if (!st || st->size != known->size || st->modTimeNs != known->modTime) return nullptr;
  if (!read_) {
    // Set before reading, so a missing or unparsable file is tried only once; later calls find
    // byPath_ empty and return null.
    read_ = true;
    auto bytes = readFile(file_);
    if (!bytes) return nullptr;
    auto parsed = manifest::parse(*bytes);
    if (!parsed) return nullptr;
    release_ = std::move(*parsed);
    // Keys and pointers refer into release_, which is not replaced after this, so they stay valid
    // for this object's life.
    for (const auto& listed : release_->files) byPath_.emplace(listed.path, &listed);
  }
  auto it = byPath_.find(f.path);
  if (it == byPath_.end()) return nullptr;
  const manifest::File& old = *it->second;
  // The listed file must have chunks and match the cached size and digest, so its listed offsets
  // describe the bytes on disk.
  if (old.chunks.empty() || old.size != known->size || !known->sha256.matches(old.sha256))
    return nullptr;
  return &old;
}

ResumePoint scanPart(const std::filesystem::path& game, const manifest::File& f, UpdateSink* sink) {
  std::filesystem::path part = partPath(joinManifestPath(game, f.path));
  dropLinkedPart(part);
  auto file = File::open(part, File::Mode::Read);
  if (!file) return {};
  auto size = file->size();
  if (!size || *size == 0) return {};
  if (sink != nullptr) {
    sink->detail(fmt::format("Checking what was already downloaded of {}", f.path));
  }
  ResumePoint r;
  std::vector<std::uint8_t> buf;
  for (const auto& c : f.chunks) {
    // Verification stops at the first chunk that runs past the .part's end, is oversized, fails to
    // read or mismatches: with chunks of 4 and 4 over a 6-byte .part, one chunk and 4 bytes are
    // kept.
    if (r.size + c.size > *size || c.size > manifest::kMaxChunk) break;
    buf.resize(static_cast<std::size_t>(c.size));
    if (file->readAt(buf, r.size)) break;
    if (!manifest::sameHash(buf, c.sha256)) break;
    ++r.chunks;
    r.size += c.size;
    // The verified bytes go into the digest so the rebuild need not read them again.
    r.hashed.add(buf);
  }
  return r;
}

FilePlan planChunks(const std::filesystem::path& game, const manifest::File& f,
                    const LocalChunkMap& installed, ResumePoint head) {
  FilePlan plan;
  plan.file = &f;
  plan.target = joinManifestPath(game, f.path);
  plan.part = partPath(plan.target);
  std::int64_t offset = head.size;
  for (auto i = static_cast<std::size_t>(head.chunks); i < f.chunks.size(); ++i) {
    const manifest::Chunk& c = f.chunks[i];
    Piece piece{i, offset, Source::Server, 0};
    if (reusable(installed, c)) {
      piece.source = Source::Installed;
      // This find always succeeds: reusable has just found the digest.
      piece.from = installed.find(c.sha256)->second.off;
    } else if (auto d = pickDelta(c, installed)) {
      // A few kilobytes against a chunk at hand instead of the whole chunk.
      piece.source = Source::Delta;
      piece.from = d->base.off;
      piece.baseSize = d->base.size;
      // The piece points into c.deltas, owned by f, rather than into d, which ends with this
      // branch.
      for (const manifest::Delta& listed : c.deltas) {
        if (listed == d->delta) {
          piece.delta = &listed;
          break;
        }
      }
      plan.fromServer += d->delta.size;
    } else {
      plan.fromServer += c.size;
    }
    plan.pieces.push_back(piece);
    offset += c.size;
  }
  // Counted in full even for chunks taken from the installed copy, because every piece is written
  // into the .part.
  plan.diskNeeded = f.size - head.size;
  plan.head = std::move(head);
  return plan;
}

FilePlan planFile(const std::filesystem::path& game, const manifest::File& f, UpdateSink* sink,
                  const manifest::File* recorded) {
  if (!f.chunks.empty()) {
    LocalChunkMap installed =
        recorded != nullptr ? listedChunks(*recorded) : scanOld(game, f, sink);
    return planChunks(game, f, installed, scanPart(game, f, sink));
  }
  FilePlan plan;
  plan.file = &f;
  plan.target = joinManifestPath(game, f.path);
  plan.part = partPath(plan.target);
  plan.fromServer = f.size;
  if (auto st = statFile(plan.part)) plan.kept = st->size;
  // A .part longer than the file counts the whole size: kept 120 for size 100 gives 100.
  plan.diskNeeded = plan.kept <= f.size ? f.size - plan.kept : f.size;
  return plan;
}

}  // namespace mk
