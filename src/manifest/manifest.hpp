// The release description: what the download server says a release is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace mk::manifest {

struct Chunk {
  std::int64_t Size = 0;
  std::string SHA256;
  bool operator==(const Chunk&) const = default;
};

struct File {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
  std::vector<Chunk> Chunks;  // empty: fetched whole

  // Empty when the chunk list is consistent with the file.
  Error checkChunks() const;
  bool operator==(const File&) const = default;
};

struct Launcher {
  std::int64_t Size = 0;
  std::string SHA256;
  bool operator==(const Launcher&) const = default;
};

struct Release {
  std::string Version;
  std::string Date;
  std::vector<std::string> Notes;
  bool operator==(const Release&) const = default;
};

struct Manifest {
  std::string Version;
  std::string Exe;
  std::vector<std::string> Args;
  std::optional<manifest::Launcher> Launcher;
  std::string Date;
  std::vector<std::string> Notes;
  std::vector<Release> History;
  std::vector<File> Files;

  // Empty when the manifest is valid; else the first failure.
  Error Check() const;
  // The releases whose notes are new to a player who last saw the given version, newest first.
  std::vector<Release> NotesSince(std::string_view seen) const;
  bool operator==(const Manifest&) const = default;
};

// Decodes and validates a manifest. A decoding failure or a failed Check is the error.
Result<Manifest> Parse(std::string_view bytes);

// The manifest as JSON: keys in record order, optional keys left out when empty, "files" always
// written; two-space indent or compact.
std::string Encode(const Manifest& m, bool indent = true);

// True for an acceptable manifest path (relative, "/"-separated, no way out of the folder).
bool SafePath(std::string_view p);

}  // namespace mk::manifest
