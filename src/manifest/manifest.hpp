// The release description: what the download server says a release is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/inline_string.hpp"

namespace mk::manifest {

// A digest as the manifest gives it, 64 hexadecimal digits, held inside its record: a large
// release holds hundreds of thousands, and a heap block each made up much of its parse time.
// Any text fits (a longer one on the heap), so check() can say what is wrong with a bad one.
using DigestText = InlineString<64>;

// A delta the download folder holds for a chunk: objects/<chunk digest>.from-<base> rebuilds
// the chunk from the earlier chunk base, which a player's installed copy may hold. Launchers
// that know nothing of deltas skip the key.
struct Delta {
  DigestText base;        // digest of the chunk it applies to
  std::int64_t size = 0;  // bytes of the delta object
  bool operator==(const Delta&) const = default;
};

struct Chunk {
  std::int64_t size = 0;
  DigestText sha256;
  std::vector<Delta> deltas = {};  // optional: the bases a delta exists for
  bool operator==(const Chunk&) const = default;
};

// The delta object's name under objects/: both digests, so it can never be taken for a chunk's
// or a file's object (those are 64 hexadecimal digits alone) nor for their ".gz" copies.
std::string deltaObjectName(std::string_view chunk, std::string_view base);

struct File {
  std::string path;
  std::int64_t size = 0;
  DigestText sha256;
  std::vector<Chunk> chunks;  // empty: fetched whole

  // Empty when the chunk list is consistent with the file and within the chunker's bounds, and
  // each delta names a well-formed base and is no larger than its chunk.
  Error checkChunks() const;
  bool operator==(const File&) const = default;
};

struct Launcher {
  std::int64_t size = 0;
  DigestText sha256;
  bool operator==(const Launcher&) const = default;
};

struct Release {
  std::string version;
  std::string date;
  std::vector<std::string> notes;
  bool operator==(const Release&) const = default;
};

struct Manifest {
  std::string version;
  std::string exe;
  std::vector<std::string> args;
  std::optional<manifest::Launcher> launcher;
  std::string date;
  std::vector<std::string> notes;
  std::vector<Release> history;
  std::vector<File> files;

  // Empty when the manifest is valid; else the first failure, walking the files in list order and
  // then the exe and the launcher. Valid means: every path safe and one that Windows can create
  // in the game folder, no two paths that Windows takes for one name or for a file and its
  // folder, digests of 64 lower-case hexadecimal digits (the launcher's in either case) and
  // chunk lists as the chunker cuts them, with sound deltas.
  Error check() const;
  // The releases whose notes are new to a player who last saw the given version, newest first.
  std::vector<Release> notesSince(std::string_view seen) const;
  bool operator==(const Manifest&) const = default;
};

// Most elements that the lists of one manifest (files, chunks, notes, arguments, releases) may
// hold together; parse refuses a manifest with more before it holds them all. A file or chunk
// entry takes at least 64 bytes of text for its digest, so a manifest of up to 64 MiB never has
// more that it could need.
inline constexpr std::size_t kMaxListEntries = std::size_t{1} << 20;

// Told, now and then while a manifest is decoded, how many bytes from the start of its text the
// decoder has read: a caller may let those leave memory for as long as they stay readable. A text
// not in the form manifests are written in is read again from its start.
using PassedBytes = std::function<void(std::size_t read)>;

// Decodes and validates a manifest. A decoding failure or a failed check() is the error.
Result<Manifest> parse(std::string_view bytes, const PassedBytes& passed = {});

// The manifest as JSON: keys in record order, optional keys left out when empty, "files" always
// written; two-space indent or compact.
std::string encode(const Manifest& m, bool indent = true);

// True for an acceptable manifest path (relative, "/"-separated, no way out of the folder).
bool safePath(std::string_view p);

}  // namespace mk::manifest
