// Files described by chunks are rebuilt chunk by chunk into "<target>.part" from, cheapest
// first, the verified head of an earlier .part, chunks of the installed copy, and the server.
// Every byte is verified against its chunk digest before it is written, and the whole file's
// digest is taken from the bytes as they are written, so the finished .part is not read again.
#pragma once

#include <cstdint>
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

namespace mk {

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
// Rebuilds the file, verifies it and hands it to installs. A full disk removes the partial file;
// a .part found shorter than r says is rebuilt from its start.
Error downloadChunked(ServerClient& server, InstallBatch& installs,
                      const std::filesystem::path& game, const manifest::File& f,
                      const LocalChunkMap& m, ResumePoint r, Progress& p);
// Fetches one chunk into out (up to six attempts; a pause does not count). The body is read to
// at most size + 1 bytes.
Error fetchChunk(ServerClient& server, std::int64_t size, const std::string& digest, Progress& p,
                 std::vector<std::uint8_t>& out);

}  // namespace mk
