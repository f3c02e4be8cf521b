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
struct release {
  std::string Version;
  std::string Date;
  std::vector<std::string> Notes;
  bool notesNull = false;  // the manifest gave no notes at all: written as null
  bool New = false;
  bool operator==(const release&) const = default;
};

// The version whose notes were last shown: the content of Game/.launcher-version trimmed; "?"
// when it cannot be read but the file-state cache has entries; else empty (a fresh folder).
std::string seenVersion(const launcher& l);
// Records version as seen; a failure to write is ignored.
void markSeen(const launcher& l, std::string_view version);
// The current release and every earlier one with notes, newest first, each flagged new or old.
std::vector<release> releases(const manifest::Manifest* m, std::string_view seen);

}  // namespace mk
