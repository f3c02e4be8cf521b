// Files described by chunks are rebuilt chunk by chunk into "<target>.part" from, cheapest
// first, the verified head of an earlier .part, chunks of the installed copy, and the server.
// Every byte is verified against its chunk digest before it goes into the whole file's digest,
// which is taken in order as the chunks are taken up, so the finished .part is not read again.
// Chunks fetched ahead by other connections are already in place in the .part; they are read
// back (from the page cache, as a rule) and checked once more when their turn comes.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/client.hpp"
#include "engine/file_states.hpp"
#include "engine/install_batch.hpp"
#include "engine/part_digest.hpp"
#include "engine/ui.hpp"
#include "engine/progress.hpp"
#include "manifest/manifest.hpp"
#include "platform/file.hpp"

namespace mk {

class FetchAhead;

inline constexpr std::string_view kDamagedRebuild =
    "rebuilt file is damaged; run the launcher again";
inline constexpr std::string_view kDamagedPiece = "a downloaded piece was damaged";

// Where a reusable chunk sits in the installed copy.
struct LocalChunk {
  std::int64_t off = 0;
  std::int64_t size = 0;
};
using LocalChunkMap = std::map<std::string, LocalChunk>;

// How much of the new file the .part already holds, verified chunk by chunk, with the digest
// of those bytes so the rebuild does not read them again. Move-only.
struct ResumePoint {
  int chunks = 0;
  std::int64_t size = 0;
  PartDigest hashed;  // covers the first size bytes
};

// Cuts the installed copy of f in game; digest -> last place it occurs. Empty when there is
// none. The sink (may be null) is told what is being compared.
LocalChunkMap scanOld(const std::filesystem::path& game, const manifest::File& f, UpdateSink* sink);
// The verified head of f's .part file.
ResumePoint scanPart(const std::filesystem::path& game, const manifest::File& f, UpdateSink* sink);
// Whether the rebuild takes chunk c from the installed copy rather than the server.
bool reusable(const LocalChunkMap& m, const manifest::Chunk& c);
// Rebuilds the file, verifies it and hands it to installs. A full disk removes the partial file;
// a .part found shorter than r says is rebuilt from its start. ahead, when given, is the run's
// fetch-ahead with f as its file number index: each chunk from the server is claimed from it.
Error downloadChunked(ServerClient& server, InstallBatch& installs,
                      const std::filesystem::path& game, const manifest::File& f,
                      const LocalChunkMap& m, ResumePoint r, Progress& p,
                      FetchAhead* ahead = nullptr, std::size_t index = 0);
// Fetches one chunk into out (up to six attempts; a pause does not count). The body is read to
// at most size + 1 bytes. earlier, when given, is the outcome of an attempt made elsewhere and
// stands as the first attempt.
Error fetchChunk(ServerClient& server, std::int64_t size, const std::string& digest, Progress& p,
                 std::vector<std::uint8_t>& out, std::optional<Error> earlier = std::nullopt);
// One attempt at chunk c, streamed through a small buffer into out at offset and digested as it
// comes; nothing is written outside the chunk's own range, so other chunks of the same file can
// be written at the same time. A body of the wrong size or digest fails with kDamagedPiece.
// When cancel is set the attempt ends before its next read, as a pause ends it.
Error fetchChunkAt(ServerClient& server, const manifest::Chunk& c, File& out, std::int64_t offset,
                   Progress& p, const std::atomic<bool>* cancel = nullptr);

}  // namespace mk
