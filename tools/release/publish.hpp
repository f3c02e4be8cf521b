// publish: a game build becomes the next release of a download folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "release/progress.hpp"

namespace mk::release {

inline constexpr std::int64_t kDefaultChunkThreshold = 16 << 20;

struct PublishOptions {
  std::filesystem::path game;  // the built game folder
  std::filesystem::path out;   // the download folder
  std::string version;
  std::string exe;  // manifest path of the game's executable
  std::vector<std::string> args;
  std::vector<std::string> notes;
  std::string date;
  std::optional<std::filesystem::path> launcher;         // the launcher executable of the release
  std::int64_t chunkThreshold = kDefaultChunkThreshold;  // files this large or larger are cut
  int workers = 0;  // files read at once; 0 picks by the processor count
  // The publisher's private key: the release is signed (manifest.sig) with the next sequence.
  std::optional<std::filesystem::path> signingKey;
  // Also write objects/<sha256>.gz for every object that gzip makes at least a tenth smaller.
  bool compress = false;
  // Deltas against the previous release's chunks for every new chunk of a cut file (objects/
  // <chunk>.from-<old>), listed in the chunk records.
  bool deltas = true;
};

struct PublishSummary {
  std::int64_t files = 0;
  std::int64_t bytes = 0;  // of all files
  std::int64_t chunkedFiles = 0;
  std::int64_t chunks = 0;
  // Distinct objects the release names: written now, or already in the download folder.
  std::int64_t newObjects = 0;
  std::int64_t newBytes = 0;
  std::int64_t reusedObjects = 0;
  std::int64_t reusedBytes = 0;
  // gzip copies written by this run (--compress): the objects' plain bytes and the copies' bytes.
  std::int64_t compressedObjects = 0;
  std::int64_t compressedPlainBytes = 0;
  std::int64_t compressedBytes = 0;
  // manifest.json, and manifest.json.gz with --compress (0 without).
  std::int64_t manifestBytes = 0;
  std::int64_t compressedManifestBytes = 0;
  // Deltas written by this run, their bytes and the bytes of the chunks they rebuild; deltas of
  // earlier releases listed again.
  std::int64_t deltas = 0;
  std::int64_t deltaBytes = 0;
  std::int64_t deltaChunkBytes = 0;
  std::int64_t carriedDeltas = 0;
  std::vector<std::string> warnings;
  std::uint64_t sequence = 0;  // the signed release's sequence; 0 when unsigned
};

// Writes every object the release needs that the download folder lacks, then (when signing)
// manifest.sig and manifest.json, each through a temporary file and a rename, with the previous
// manifest's release carried into "history". A signed release takes the sequence after the
// current signature's, which must hold for the same key. Problems with the game folder or the
// options are found before anything is written; on any failure manifest.json is left as it was
// (objects already written are whole and are reused by the next attempt).
Result<PublishSummary> publish(const PublishOptions& opts, Progress* progress);

// The notes file: one note a line; blank lines are skipped, ends of lines trimmed, a leading
// UTF-8 byte-order mark ignored. Text that is not UTF-8 is an error.
Result<std::vector<std::string>> readNotes(const std::filesystem::path& path);

}  // namespace mk::release
