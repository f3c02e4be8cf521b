#include "engine/chunked.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/sha256.hpp"
#include "engine/client.hpp"
#include "engine/download.hpp"
#include "engine/fetch_ahead.hpp"
#include "engine/ui.hpp"
#include "engine/update.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {

constexpr std::size_t kReadStep = 1 << 20;
// What a connection fetching ahead holds of a chunk at a time.
constexpr std::size_t kStreamStep = 64 << 10;
constexpr std::int64_t kWritebackStep = std::int64_t{64} << 20;

// Asks for a chunk object whole; any answer but 200 is a failed attempt.
Result<std::unique_ptr<http::Response>> requestChunk(ServerClient& server,
                                                     const std::string& digest) {
  auto resp = server.get(server.objectUrl(digest), 0);
  if (!resp) return fail(resp.error());
  if ((*resp)->status() != 200) {
    Error e = Error::make(fmt::format("server answered {}", (*resp)->statusText()));
    (*resp)->close();
    return fail(e);
  }
  return resp;
}

// One attempt: the body must be exactly size bytes with the right digest.
Error fetchChunkOnce(ServerClient& server, std::int64_t size, const std::string& digest,
                     Progress& p, std::vector<std::uint8_t>& out) {
  auto resp = requestChunk(server, digest);
  if (!resp) return resp.error();
  http::Response& body = **resp;
  CountingReader counted(body, p);
  const std::size_t limit = static_cast<std::size_t>(size) + 1;
  out.clear();
  Error err;
  while (out.size() < limit) {
    std::size_t at = out.size();
    // Grow as bytes arrive: a lying size in the manifest costs only what the server sends.
    out.resize(std::min(limit, at + kReadStep));
    std::size_t n = counted.read(std::span(out).subspan(at), err);
    out.resize(at + n);
    if (err || n == 0) break;
  }
  body.close();
  if (!err && (static_cast<std::int64_t>(out.size()) != size || !manifest::sameHash(out, digest))) {
    err = Error::make(std::string(kDamagedPiece));
  }
  if (err) p.takeBack(static_cast<std::int64_t>(out.size()));
  return err;
}

// A partial rebuild that filled the disk would keep it full for everything else.
Error dropIfDiskFull(File& out, const std::filesystem::path& part, const Error& err) {
  if (isDiskFullCode(err.code())) {
    (void)out.close();  // the file is removed next
    (void)removeFile(part);
  }
  return err;
}

// Reads chunk c back from where it was written at offset and checks it; part is opened for
// reading on first use.
bool readBack(File& in, const std::filesystem::path& part, std::span<std::uint8_t> piece,
              std::int64_t offset, const manifest::Chunk& c) {
  if (!in.isOpen()) {
    auto opened = File::open(part, File::Mode::Read);
    if (!opened) return false;
    in = std::move(*opened);
  }
  return !in.readAt(piece, offset) && manifest::sameHash(piece, c.sha256);
}

}  // namespace

bool reusable(const LocalChunkMap& m, const manifest::Chunk& c) {
  auto it = m.find(c.sha256);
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
  for (const auto& c : *chunks) {
    m[c.sha256] = LocalChunk{off, c.size};
    off += c.size;
  }
  return m;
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
    if (r.size + c.size > *size || c.size > manifest::kMaxChunk) break;
    buf.resize(static_cast<std::size_t>(c.size));
    if (file->readAt(buf, r.size)) break;
    if (!manifest::sameHash(buf, c.sha256)) break;
    ++r.chunks;
    r.size += c.size;
    r.hashed.add(buf);
  }
  return r;
}

Error fetchChunk(ServerClient& server, std::int64_t size, const std::string& digest, Progress& p,
                 std::vector<std::uint8_t>& out, std::optional<Error> earlier) {
  return withRetries(p, [&] {
    if (earlier) return *std::exchange(earlier, std::nullopt);
    return fetchChunkOnce(server, size, digest, p, out);
  });
}

Error fetchChunkAt(ServerClient& server, const manifest::Chunk& c, File& out, std::int64_t offset,
                   Progress& p, const std::atomic<bool>* cancel) {
  auto resp = requestChunk(server, c.sha256);
  if (!resp) return resp.error();
  http::Response& body = **resp;
  CountingReader counted(body, p);
  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min<std::int64_t>(kStreamStep, c.size + 1)));
  Sha256 sha;
  std::int64_t got = 0;
  Error err;
  // One byte past the chunk is read to tell a body that is too long; it is never written.
  while (got <= c.size) {
    if (cancel != nullptr && cancel->load()) {
      err = kErrPaused;
      break;
    }
    auto room = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), c.size + 1 - got));
    std::size_t n = counted.read(std::span(buf).first(room), err);
    auto inside = static_cast<std::size_t>(std::max<std::int64_t>(
        0, std::min<std::int64_t>(static_cast<std::int64_t>(n), c.size - got)));
    if (inside > 0) {
      auto bytes = std::span<const std::uint8_t>(buf).first(inside);
      if (Error e = out.writeAt(bytes, offset + got)) {
        err = e;
        break;
      }
      sha.update(bytes);
    }
    got += static_cast<std::int64_t>(n);
    if (err || n == 0) break;
  }
  body.close();
  if (!err && (got != c.size || c.sha256.size() != 64 || toHex(sha.finish()) != c.sha256)) {
    err = Error::make(std::string(kDamagedPiece));
  }
  return err;
}

Error downloadChunked(ServerClient& server, InstallBatch& installs,
                      const std::filesystem::path& game, const manifest::File& f,
                      const LocalChunkMap& m, ResumePoint r, Progress& p, FetchAhead* ahead,
                      std::size_t index) {
  std::filesystem::path target = joinManifestPath(game, f.path);
  if (Error e = makeDirs(target.parent_path())) return e;
  std::filesystem::path part = partPath(target);

  File old;
  if (!m.empty()) {
    if (auto o = File::open(target, File::Mode::Read)) old = std::move(*o);
  }
  auto out = File::open(part, File::Mode::Update);
  if (!out) return out.error();
  // The head was verified when it was scanned; a .part that lost bytes since then would be
  // extended with zeros the digest never saw.
  if (auto have = out->size(); !have || *have < r.size || r.hashed.size() != r.size) r = {};
  // Nothing past the head is cut here: chunks fetched ahead may already sit there. Every byte
  // past the head is written or checked below, and the file is cut to its size at the end.
  p.set(f.path, 0);

  std::vector<std::uint8_t> local;  // one reused buffer for chunks read from disk
  std::vector<std::uint8_t> fetched;
  File back;  // the .part for reading chunks fetched ahead back
  std::int64_t fetchedBytes = 0;
  std::int64_t unsynced = 0;  // bytes written since the last start of writeback
  std::int64_t at = r.size;   // where chunk i goes
  for (std::size_t i = static_cast<std::size_t>(r.chunks); i < f.chunks.size(); ++i) {
    const manifest::Chunk& c = f.chunks[i];
    std::span<const std::uint8_t> bytes;
    bool inPlace = false;
    auto piece = [&] {
      if (local.empty()) local.resize(static_cast<std::size_t>(manifest::kMaxChunk));
      return std::span(local).first(static_cast<std::size_t>(c.size));
    };
    if (old.isOpen() && reusable(m, c)) {
      auto into = piece();
      if (!old.readAt(into, m.find(c.sha256)->second.off) && manifest::sameHash(into, c.sha256)) {
        bytes = into;
      }
    }
    if (bytes.empty()) {
      std::optional<Error> earlier;
      if (ahead != nullptr) earlier = ahead->claimChunk(index, i);
      if (earlier && !*earlier) {
        if (c.size <= manifest::kMaxChunk) {
          // Taken up like a chunk of its own: a pause holds it, and it counts now.
          p.hold();
          auto into = piece();
          if (readBack(back, part, into, at, c)) {
            bytes = into;
            inPlace = true;
            p.add(c.size);
          }
        }
        // Not as it was checked: fetched again, as if never fetched ahead.
        if (!inPlace) earlier.reset();
      }
      if (!inPlace) {
        if (Error e = fetchChunk(server, c.size, c.sha256, p, fetched, std::move(earlier))) {
          return dropIfDiskFull(*out, part, e);
        }
        bytes = fetched;
      }
      fetchedBytes += c.size;
    }
    if (!inPlace) {
      if (Error e = out->writeAt(bytes, at)) return dropIfDiskFull(*out, part, e);
    }
    r.hashed.add(bytes);
    at += c.size;
    unsynced += static_cast<std::int64_t>(bytes.size());
    if (unsynced >= kWritebackStep) {
      // The disk writes while the next chunks arrive; the flush before the rename then waits
      // for little.
      if (Error e = out->startWriteback()) return e;
      unsynced = 0;
    }
  }
  // An earlier .part may have been longer; what lies past the rebuilt bytes is no part of it.
  if (Error e = out->truncate(at)) return dropIfDiskFull(*out, part, e);
  if (Error e = out->close()) return dropIfDiskFull(*out, part, e);
  (void)back.close();  // read only: nothing to lose
  p.finish(fetchedBytes);

  // The installed copy must be closed before the target can be replaced.
  (void)old.close();  // read only: nothing to lose
  return installPart(installs, f, r.hashed.finish(), part, target, kDamagedRebuild);
}

}  // namespace mk
