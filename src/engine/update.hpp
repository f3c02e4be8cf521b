// One update run: fetch and check the server's manifest, let the launcher replace itself, and
// bring the game folder to exactly that release.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "manifest/manifest.hpp"
#include "platform/file.hpp"

namespace mk {

// The waits between whole update runs that failed, shared by both front ends.
inline constexpr std::array<std::chrono::seconds, 5> kRetrySchedule = {
    std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
    std::chrono::seconds(60), std::chrono::seconds(120)};

struct UpdateResult {
  // The server's manifest whenever it was parsed, also when applying it failed.
  std::shared_ptr<const manifest::Manifest> manifest{};
  // The launcher handed over to its new executable; the caller ends without further work,
  // with exitCode as this process's exit code.
  bool replaced = false;
  int exitCode = 0;
  Error err{};
};

// The free-space check before the first download: the bytes needed, then the bytes free.
inline constexpr std::string_view kNotEnoughSpace =
    "not enough free space on the game folder's drive: the update needs {}, {} is free";

// checkedBefore: a timed re-check after an earlier run of this process; when the fetched bytes
// equal .installed.json and the release is installed, nothing is judged or written.
UpdateResult update(const Engine& e, bool checkedBefore);

// The release's exact bytes, which .installed.json records once the release is installed.
struct ReleaseText {
  std::string_view bytes = {};
  // .installed.json held bytes when the run began. The caller may then let them go (bytes
  // empty): a run that changes nothing leaves the record as it is, and one that changes
  // something reads them back first, and fails unless they still have the digest sha256.
  bool recorded = false;
  std::string sha256 = {};  // hexadecimal
};

// Judges every file, removes dropped ones, downloads the stale ones, and records the release.
// A manifest path that leads through a link, or a release larger than the free space, fails
// before anything changes. .installed.json is removed before the first change and written
// last; a release whose cache, version.txt or .installed.json cannot be written is an error
// of the run. With the launcher's repair set every file is hashed, the cache not trusted.
// sequence: the release's verified sequence (0 without a key), which the floor is raised to
// before .installed.json is removed; a floor that cannot be raised fails the run there.
Error apply(const Engine& e, const manifest::Manifest& m, ReleaseText text,
            std::uint64_t sequence = 0);

// True when the installed file matches f, by the cache when trustCache and its size and time
// still match, else by hashing it (which refreshes the cache). st: the file's status as
// LinkCheck::status found it, none when it does not exist.
// sink (may be null) is told which file is verified; the cache saves are throttled on now.
Result<bool> upToDate(const std::filesystem::path& game, FileStateCache& files, UpdateSink* sink,
                      Nanos now, const manifest::File& f, const std::optional<FileStatus>& st,
                      bool trustCache = true);

// The files the cache knows that the release no longer lists (safe paths only).
std::vector<std::string> droppedPaths(const FileStateCache& files, const manifest::Manifest& m);

// Deletes the files of dropped (what droppedPaths found) and forgets them; a path that leads
// through a link is forgotten, not deleted.
void removeStale(const std::filesystem::path& game, FileStateCache& files, Nanos now,
                 const std::vector<std::string>& dropped);

// True when err (through any wrapping) says a file is held open by another process.
bool isLocked(const Error& err);

}  // namespace mk
