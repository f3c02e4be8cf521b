// What the player has already seen of the release notes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/launcher.hpp"
#include "manifest/manifest.hpp"

namespace mk {

// One entry of the notes list the window shows.
struct ReleaseEntry {
  std::string version;
  std::string date;
  std::vector<std::string> notes;
  bool notesNull = false;  // the manifest gave no notes at all: written as null
  bool isNew = false;
  bool operator==(const ReleaseEntry&) const = default;
};

// The version whose notes were last shown: the content of Game/.launcher-version trimmed; "?"
// when it cannot be read but the file-state cache has entries; else empty (a fresh folder).
std::string seenVersion(const Launcher& l);
// Records version as seen; a failure to write is ignored.
void markSeen(const Launcher& l, std::string_view version);
// The current release and every earlier one with notes, newest first, each flagged new or old.
std::vector<ReleaseEntry> releases(const manifest::Manifest* m, std::string_view seen);

}  // namespace mk
