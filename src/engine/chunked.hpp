// Files described by chunks are rebuilt chunk by chunk into "<target>.part" from, cheapest
// first, the verified head of an earlier .part, chunks of the installed copy, and the server.
// Every byte is verified against its chunk digest before it is written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/launcher.hpp"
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

// How much of the new file the .part already holds, verified chunk by chunk.
struct ResumePoint {
  int chunks = 0;
  std::int64_t size = 0;
};

// Cuts the installed copy; digest -> last place it occurs. Empty when there is none.
LocalChunkMap scanOld(Launcher& l, const manifest::File& f);
// The verified head of the .part file.
ResumePoint scanPart(Launcher& l, const manifest::File& f);
// Rebuilds the file, verifies it and puts it in place.
Error downloadChunked(Launcher& l, const manifest::File& f, const LocalChunkMap& m, ResumePoint r,
                      Progress& p);
// Fetches one chunk into out (up to six attempts; a pause does not count). The body is read to
// at most size + 1 bytes.
Error fetchChunk(Launcher& l, std::int64_t size, const std::string& digest, Progress& p,
                 std::vector<std::uint8_t>& out);

}  // namespace mk
