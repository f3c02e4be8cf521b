#include "engine/chunked.hpp"

#include <fmt/format.h>

#include "engine/client.hpp"
#include "engine/download.hpp"
#include "engine/ui.hpp"
#include "engine/update.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {

constexpr std::size_t kReadStep = 1 << 20;
constexpr std::int64_t kWritebackStep = std::int64_t{64} << 20;

// One attempt: the body must be exactly size bytes with the right digest.
Error fetchChunkOnce(ServerClient& server, std::int64_t size, const std::string& digest,
                     Progress& p, std::vector<std::uint8_t>& out) {
  auto resp = server.get(server.objectUrl(digest), 0);
  if (!resp) return resp.error();
  http::Response& body = **resp;
  if (body.status() != 200) {
    Error e = Error::make(fmt::format("server answered {}", body.statusText()));
    body.close();
    return e;
  }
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

}  // namespace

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
                 std::vector<std::uint8_t>& out) {
  return withRetries(p, [&] { return fetchChunkOnce(server, size, digest, p, out); });
}

Error downloadChunked(ServerClient& server, InstallBatch& installs,
                      const std::filesystem::path& game, const manifest::File& f,
                      const LocalChunkMap& m, ResumePoint r, Progress& p) {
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
  if (Error e = out->truncate(r.size)) return e;
  if (Error e = out->seek(r.size)) return e;
  p.set(f.path, 0);

  std::vector<std::uint8_t> local;  // one reused buffer for chunks of the installed copy
  std::vector<std::uint8_t> fetched;
  std::int64_t fetchedBytes = 0;
  std::int64_t unsynced = 0;  // bytes written since the last start of writeback
  for (std::size_t i = static_cast<std::size_t>(r.chunks); i < f.chunks.size(); ++i) {
    const manifest::Chunk& c = f.chunks[i];
    std::span<const std::uint8_t> bytes;
    if (old.isOpen()) {
      auto it = m.find(c.sha256);
      if (it != m.end() && it->second.size == c.size && c.size <= manifest::kMaxChunk) {
        if (local.empty()) local.resize(static_cast<std::size_t>(manifest::kMaxChunk));
        auto piece = std::span(local).first(static_cast<std::size_t>(c.size));
        if (!old.readAt(piece, it->second.off) && manifest::sameHash(piece, c.sha256)) {
          bytes = piece;
        }
      }
    }
    if (bytes.empty()) {
      if (Error e = fetchChunk(server, c.size, c.sha256, p, fetched)) return e;
      bytes = fetched;
      fetchedBytes += c.size;
    }
    if (Error e = out->write(bytes)) return dropIfDiskFull(*out, part, e);
    r.hashed.add(bytes);
    unsynced += static_cast<std::int64_t>(bytes.size());
    if (unsynced >= kWritebackStep) {
      // The disk writes while the next chunks arrive; the flush before the rename then waits
      // for little.
      if (Error e = out->startWriteback()) return e;
      unsynced = 0;
    }
  }
  if (Error e = out->close()) return dropIfDiskFull(*out, part, e);
  p.finish(fetchedBytes);

  // The installed copy must be closed before the target can be replaced.
  (void)old.close();  // read only: nothing to lose
  return installPart(installs, f, r.hashed.finish(), part, target, kDamagedRebuild);
}

}  // namespace mk
