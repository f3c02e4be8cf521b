// One update run: fetch and check the server's manifest, let the launcher replace itself, and
// bring the game folder to exactly that release.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "engine/launcher.hpp"
#include "manifest/manifest.hpp"

namespace mk {

// The waits between whole update runs that failed, shared by both front ends.
inline constexpr std::array<std::chrono::seconds, 5> kRetrySchedule = {
    std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
    std::chrono::seconds(60), std::chrono::seconds(120)};

struct UpdateResult {
  // The server's manifest whenever it was parsed, also when applying it failed.
  std::shared_ptr<const manifest::Manifest> manifest;
  // The launcher handed over to its new executable; the caller ends without further work.
  bool replaced = false;
  Error err;
};

// checkedBefore: a timed re-check after an earlier run of this process; when the fetched bytes
// equal .installed.json and the release is installed, nothing is judged or written.
UpdateResult update(Launcher& l, bool checkedBefore);

// Judges every file, removes dropped ones, downloads the stale ones, and records the release.
Error apply(Launcher& l, const manifest::Manifest& m, std::string_view raw);

// True when the installed file matches f, by the cache when its size and time still match,
// else by hashing it (which refreshes the cache).
Result<bool> upToDate(Launcher& l, const manifest::File& f);

// Deletes files the cache knows that the release no longer lists.
void removeStale(Launcher& l, const manifest::Manifest& m);

// Records a change of the file-state cache and saves it when a second has passed since the last
// save. Hashing or installing many small files must not rewrite the whole cache after each one;
// an interruption loses at most the last second of work.
void stateChanged(Launcher& l);
// Saves the cache now if it has unsaved changes.
void flushState(Launcher& l);

// True when err (through any wrapping) says a file is held open by another process.
bool isLocked(const Error& err);

}  // namespace mk
