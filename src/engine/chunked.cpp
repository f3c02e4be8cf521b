#include "engine/chunked.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/chunk_delta.hpp"
#include "engine/fetch_ahead.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"
#include "platform/large_buffer.hpp"

namespace mk {

namespace {

// How much the loop writes before it asks the disk to start writing it out.
constexpr std::int64_t kWritebackStep = std::int64_t{64} << 20;

// A partial rebuild that filled the disk would keep it full for everything else.
Error dropIfDiskFull(File& out, const std::filesystem::path& part, const Error& err) {
  if (isDiskFullCode(err.code())) {
    (void)out.close();  // the file is removed next
    (void)removeFile(part);
  }
  return err;
}

// One rebuild: the .part open for writing, the installed copy when a piece comes from it, the
// .part again for reading back what was fetched, and a buffer for the chunk in hand. The file's
// digest trails the pieces placed on a thread of its own, reading them back from the .part.
//
// Pieces made from the installed copy (copied, or rebuilt through a delta) go in on trust: the
// whole file's digest covers them anyway, and hashing each one first as well would double the
// work of a large update that changed little. Only when that digest fails are they checked one
// by one where they were written, and those that fail are fetched (recheck).
class Rebuild {
 public:
  Rebuild(DownloadRun& run, std::size_t index, File& out, PartDigest& digest)
      : run_(run), index_(index), plan_(run.plan.files[index]), out_(out), digest_(digest) {}

  // Opens the installed copy when the plan takes anything from it; without it every such piece
  // comes from the server.
  void openInstalled() {
    bool wanted = std::any_of(plan_.pieces.begin(), plan_.pieces.end(),
                              [](const Piece& x) { return x.source != Source::Server; });
    if (!wanted) return;
    if (auto o = File::open(plan_.target, File::Mode::Read)) installed_ = std::move(*o);
  }

  // Puts piece k of the plan in place (fetchedAhead: it may have been fetched ahead) and adds
  // it to the digest.
  Error place(const Piece& piece, std::size_t k, bool fetchedAhead) {
    const manifest::Chunk& c = plan_.file->chunks[piece.chunk];
    if (piece.source == Source::Installed && installed_.isOpen()) {
      auto bytes = buffer(c);
      if (installed_.readAt(bytes, piece.from).ok()) {
        if (Error e = out_.writeAt(bytes, piece.offset)) return e;
        placed(piece, c);
        trusted_.push_back(Trusted{piece, 0});
        return {};
      }
      // Shorter than it was when it was planned: fetched like any other.
    }
    if (piece.source == Source::Delta && piece.delta != nullptr) {
      if (placeDelta(piece, k, c)) return {};
      // Whatever failed, the whole chunk comes once more as if no delta existed; the run
      // planned only the delta's bytes for it.
      run_.progress.grow(c.size - piece.delta->size);
    }
    Progress& p = run_.progress;
    p.hold();
    Outcome earlier = Outcome::notTried();
    if (fetchedAhead && run_.ahead != nullptr) earlier = run_.ahead->claimPiece(index_, k, p);
    if (Error e = fetch(c, piece.offset, std::move(earlier))) return e;
    placed(piece, c);
    return {};
  }

  // Whether the digest covers pieces taken on trust.
  bool tookOnTrust() const { return !trusted_.empty(); }

  // After the whole file's digest failed: checks each piece taken on trust where it was written,
  // fetches those that fail, and hashes the file again from its first byte.
  Error recheck() {
    (void)trail_.wait();  // the digest is started over anyway
    Progress& p = run_.progress;
    for (const Trusted& t : trusted_) {
      const manifest::Chunk& c = plan_.file->chunks[t.piece.chunk];
      if (readBack(c, t.piece.offset)) continue;
      if (t.deltaBytes > 0) {
        // The delta's bytes were counted: the chunk now comes whole instead, as when a delta
        // fails at once.
        p.takeBack(t.deltaBytes);
        p.grow(c.size - t.deltaBytes);
        fetched_ -= t.deltaBytes;
      }
      p.hold();
      if (Error e = fetch(c, t.piece.offset, Outcome::notTried())) return e;
    }
    trusted_.clear();
    digest_.reset();
    return digest_.catchUp(plan_.part, plan_.file->size);
  }

  // One attempt at c, piece k, through its delta: the base read from the installed copy, the
  // delta taken from fetch-ahead or fetched (its bytes counted as they arrive) and applied, the
  // result checked by its digest and written in place. False, with the progress as it was, on
  // any failure; a delta fetch-ahead failed to get is not asked for again.
  bool placeDelta(const Piece& piece, std::size_t k, const manifest::Chunk& c) {
    Progress& p = run_.progress;
    p.hold();
    std::string delta;
    // Claimed first whatever comes next, so that no worker is left on it.
    Outcome earlier = Outcome::notTried();
    if (run_.ahead != nullptr) earlier = run_.ahead->claimPiece(index_, k, p, &delta);
    auto dropped = [&] {
      if (earlier.ok()) p.takeBack(std::ssize(delta));
      return false;
    };
    if (!installed_.isOpen() || piece.baseSize <= 0 || piece.baseSize > manifest::kMaxChunk) {
      return dropped();
    }
    if (base_.empty()) base_ = LargeBuffer(static_cast<std::size_t>(manifest::kMaxChunk));
    auto base = base_.first(static_cast<std::size_t>(piece.baseSize));
    if (!installed_.readAt(base, piece.from).ok()) return dropped();
    if (earlier.tried() && !earlier.ok()) return false;
    if (!earlier.ok()) {
      auto got = fetchDelta(run_.fetcher, manifest::deltaObjectName(c.sha256, piece.delta->base),
                            piece.delta->size, p);
      if (!got) return false;
      delta = std::move(*got);
    }
    auto out = buffer(c);
    if (decodeDelta(base,
                    std::span(reinterpret_cast<const std::uint8_t*>(delta.data()), delta.size()),
                    c.size, out)
            .ok() &&
        out_.writeAt(out, piece.offset).ok()) {
      placed(piece, c);
      fetched_ += piece.delta->size;
      trusted_.push_back(Trusted{piece, piece.delta->size});
      return true;
    }
    p.takeBack(std::ssize(delta));
    return false;
  }

  std::int64_t fetched() const { return fetched_; }
  // The digest of every piece placed.
  Result<manifest::FileHash> finishDigest() {
    if (Error e = trail_.wait()) return fail(std::move(e));
    return digest_.finish();
  }
  // Read-only handles: closing them loses nothing. The installed copy must be closed before the
  // target can be replaced.
  void close() {
    (void)installed_.close();
    (void)back_.close();
  }

 private:
  // A piece placed without its own check.
  struct Trusted {
    Piece piece;
    std::int64_t deltaBytes = 0;  // rebuilt through a delta of this size; 0: copied
  };

  // Fetches chunk c into the .part at offset and checks it there, leaving it in the buffer; or
  // takes what fetch-ahead got for it (earlier).
  Error fetch(const manifest::Chunk& c, std::int64_t offset, Outcome earlier) {
    Progress& p = run_.progress;
    if (earlier.ok()) {
      if (readBack(c, offset)) {
        fetched_ += c.size;
        return {};
      }
      // Not as it was checked: fetched again, as if never fetched ahead.
      p.takeBack(c.size);
      earlier = Outcome::notTried();
    }
    Error err = withRetries(p, run_.fetcher, run_.ahead, [&] {
      if (earlier.tried()) return std::exchange(earlier, Outcome::notTried()).error();
      if (Error e = fetchChunkAt(run_.fetcher, c, out_, offset, p)) return e;
      if (readBack(c, offset)) return Error();
      p.takeBack(c.size);
      return Error::make(std::string(kDamagedPiece));
    });
    if (err) return err;
    fetched_ += c.size;
    return {};
  }

  // The buffer for chunk c.
  std::span<std::uint8_t> buffer(const manifest::Chunk& c) {
    if (buf_.empty()) buf_ = LargeBuffer(static_cast<std::size_t>(manifest::kMaxChunk));
    return buf_.first(static_cast<std::size_t>(std::min(c.size, manifest::kMaxChunk)));
  }

  // Piece, chunk c, is in place: the digest may read it. Pieces are placed in file order.
  void placed(const Piece& piece, const manifest::Chunk& c) {
    trail_.advance(piece.offset + c.size);
  }

  // Reads chunk c back from where it was written and checks it, into the buffer.
  bool readBack(const manifest::Chunk& c, std::int64_t offset) {
    if (c.size > manifest::kMaxChunk) return false;
    if (!back_.isOpen()) {
      auto opened = File::open(plan_.part, File::Mode::Read);
      if (!opened) return false;
      back_ = std::move(*opened);
    }
    auto bytes = buffer(c);
    return back_.readAt(bytes, offset).ok() && manifest::sameHash(bytes, c.sha256);
  }

  DownloadRun& run_;
  std::size_t index_;
  const FilePlan& plan_;
  File& out_;
  File installed_;
  File back_;
  PartDigest& digest_;
  LargeBuffer buf_;               // the chunk in hand
  LargeBuffer base_;              // the base of a delta
  std::int64_t fetched_ = 0;      // bytes that came from the server
  std::vector<Trusted> trusted_;  // in the order placed
  // Last, so that its thread is gone before what it reads.
  TrailingDigest trail_{digest_, plan_.part};
};

}  // namespace

Error downloadChunked(DownloadRun& run, std::size_t i) {
  FilePlan& plan = run.plan.files[i];
  const manifest::File& f = *plan.file;
  if (Error e = makeDirs(plan.target.parent_path())) return e;
  auto out = File::open(plan.part, File::Mode::Update);
  if (!out) return out.error();
  // Pieces land far past the end of a new file; the bytes between need not be written first.
  (void)out->makeSparse();  // only saves work; a file system without it writes the zeros

  PartDigest& digest = plan.head.hashed;
  // The head was verified when it was planned; a .part that lost bytes since then would be
  // extended with zeros the digest never saw. Its chunks are then fetched again, by the loop.
  std::vector<Piece> lostHead;
  if (auto have = out->size(); !have || *have < plan.head.size || digest.size() != plan.head.size) {
    digest.reset();
    std::int64_t offset = 0;
    for (std::size_t c = 0; c < static_cast<std::size_t>(plan.head.chunks); ++c) {
      lostHead.push_back(Piece{c, offset, Source::Server, 0});
      offset += f.chunks[c].size;
    }
  }
  // Nothing past the head is cut here: pieces fetched ahead may already sit there. Every byte
  // past the head is written or checked below, and the file is cut to its size at the end.
  run.progress.set(0);
  Rebuild rebuild(run, i, *out, digest);  // its digest goes on from the head
  rebuild.openInstalled();

  std::int64_t unsynced = 0;  // bytes written since the last start of writeback
  auto placed = [&](const Piece& piece) -> Error {
    unsynced += f.chunks[piece.chunk].size;
    if (unsynced < kWritebackStep) return {};
    // The disk writes while the next chunks arrive; the flush before the rename then waits
    // for little.
    unsynced = 0;
    return out->startWriteback();
  };
  for (const Piece& piece : lostHead) {
    if (Error e = rebuild.place(piece, 0, false)) return dropIfDiskFull(*out, plan.part, e);
    if (Error e = placed(piece)) return e;
  }
  for (std::size_t k = 0; k < plan.pieces.size(); ++k) {
    const Piece& piece = plan.pieces[k];
    if (Error e = rebuild.place(piece, k, piece.source == Source::Server)) {
      return dropIfDiskFull(*out, plan.part, e);
    }
    if (Error e = placed(piece)) return e;
  }
  // An earlier .part may have been longer; what lies past the rebuilt bytes is no part of it.
  if (Error e = out->truncate(f.size)) return dropIfDiskFull(*out, plan.part, e);
  auto hash = rebuild.finishDigest();
  if (!hash) return hash.error();
  if ((hash->sha256 != f.sha256 || hash->size != f.size) && rebuild.tookOnTrust()) {
    if (Error e = rebuild.recheck()) return dropIfDiskFull(*out, plan.part, e);
    hash = rebuild.finishDigest();
    if (!hash) return hash.error();
  }
  if (Error e = out->close()) return dropIfDiskFull(*out, plan.part, e);
  rebuild.close();
  run.progress.finish(rebuild.fetched());
  return installPart(run.installs, plan, *hash, kDamagedRebuild);
}

}  // namespace mk
