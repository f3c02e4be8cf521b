// The plan of an update run's downloads, made once before the first byte is fetched: for every
// stale file, where each byte range of the new file comes from (the verified head of its
// ".part", a chunk of the installed copy, or the server), with offsets and sizes. The run's loop
// and the connections fetching ahead read the same plan; nothing derives it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/file_states.hpp"
#include "engine/part_digest.hpp"
#include "engine/ui.hpp"
#include "manifest/manifest.hpp"

namespace mk {

// Where a reusable chunk sits in the installed copy.
struct LocalChunk {
  std::int64_t off = 0;
  std::int64_t size = 0;
};
using LocalChunkMap = std::map<manifest::DigestText, LocalChunk>;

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
// The installed copy's chunks as the release it came from lists them, without reading a byte:
// for a copy known to be that release's file. Each chunk taken from it is checked when read, so
// a list that no longer fits costs a fetch, never a wrong byte.
LocalChunkMap listedChunks(const manifest::File& installed);
// The release recorded as installed, read from its file when first asked for: only a stale
// chunked file needs it.
class RecordedRelease {
 public:
  explicit RecordedRelease(std::filesystem::path file) : file_(std::move(file)) {}

  // f's installed copy in game as the recorded release lists it, when the file-state cache
  // knows the copy, by its size and time, as that release's file; else null.
  const manifest::File* copyOf(const std::filesystem::path& game, const FileStateCache& files,
                               const manifest::File& f);

 private:
  std::filesystem::path file_;
  bool read_ = false;
  std::optional<manifest::Manifest> release_;
  std::unordered_map<std::string_view, const manifest::File*> byPath_;
};

// The verified head of f's .part file.
ResumePoint scanPart(const std::filesystem::path& game, const manifest::File& f, UpdateSink* sink);
// Whether chunk c can be taken from the installed copy that m describes.
bool reusable(const LocalChunkMap& m, const manifest::Chunk& c);

// Where one chunk of a chunked file comes from.
enum class Source {
  Installed,  // the installed copy, at `from`
  Delta,      // a delta object applied to the base chunk at `from` in the installed copy
  Server,     // the chunk's object on the download server
};

// One chunk after the verified head, in file order.
struct Piece {
  std::size_t chunk = 0;    // index in the file's chunk list
  std::int64_t offset = 0;  // where it goes in the new file
  Source source = Source::Server;
  std::int64_t from = 0;                   // Installed, Delta: an offset in the installed copy
  std::int64_t baseSize = 0;               // Delta: the base chunk's size
  const manifest::Delta* delta = nullptr;  // Delta: the manifest's record of it
};

// One stale file. A file without chunks is fetched whole, resuming what its .part holds.
struct FilePlan {
  const manifest::File* file = nullptr;
  std::filesystem::path target;
  std::filesystem::path part;
  std::int64_t kept = 0;        // whole: the bytes its .part held when the run was planned
  ResumePoint head;             // chunked: the .part's verified head
  std::vector<Piece> pieces;    // chunked: every chunk after the head
  std::int64_t fromServer = 0;  // bytes this file adds to the run's planned total
  std::int64_t diskNeeded = 0;  // bytes its .part still has to grow by, at most

  bool chunked() const { return !file->chunks.empty(); }
};

// Plans f, a stale file of game: for a chunked file it maps the installed copy's chunks and
// checks the .part's head (telling the sink, which may be null). The chunks are those listed
// by recorded when given (the installed copy is known to be that file), else cut from the copy.
FilePlan planFile(const std::filesystem::path& game, const manifest::File& f, UpdateSink* sink,
                  const manifest::File* recorded = nullptr);
// The plan of a chunked file from what was found of it: the installed copy's chunks and the
// .part's verified head.
FilePlan planChunks(const std::filesystem::path& game, const manifest::File& f,
                    const LocalChunkMap& installed, ResumePoint head);

// Every stale file of a run, in manifest order, and what they add up to.
struct RunPlan {
  std::vector<FilePlan> files;
  std::int64_t fromServer = 0;
  std::int64_t diskNeeded = 0;

  void add(FilePlan f) {
    fromServer += f.fromServer;
    diskNeeded += f.diskNeeded;
    files.push_back(std::move(f));
  }
};

}  // namespace mk
