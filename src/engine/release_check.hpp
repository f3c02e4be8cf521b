// The release check of a launcher built with the publisher's public key: the manifest is acted
// on only when manifest.sig beside it is that key's signature over its exact bytes, and its
// release sequence is not below the highest this launcher folder has installed. Without a key
// the manifest is taken as it comes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/client.hpp"

namespace mk {

// What every refusal of the check starts with, before the reason.
inline constexpr std::string_view kReleaseRefused = "release refused";
// What a floor that cannot be raised before a change says, before the cause.
inline constexpr std::string_view kFloorNotRecorded = "the release sequence could not be recorded";

struct FetchedRelease {
  std::string bytes;           // manifest.json as served
  std::uint64_t sequence = 0;  // its signed sequence; 0 when no key is built in
  bool notModified = false;    // the server answered 304 for everything: the kept copy
  std::string sha256;  // the bytes' SHA-256 (hexadecimal) when the check already knew it; or empty
};

// Fetches manifest.json and, with a key, manifest.sig, and checks them against the floor kept
// in floorFile. Errors of the manifest fetch come back as fetchManifestBytes gives them; a
// missing, damaged, foreign or mismatched signature and an older release are
// "release refused: <reason>".
//
// The release last accepted is kept in the floor file's folder (kKeptReleaseName, the launcher's
// own folder) and asked for conditionally: a 304 reuses the kept bytes, which pass the same
// checks as fresh ones (their digests, the signature and the floor). Any doubt (no kept copy or
// a damaged one, a kept copy from another download folder, kept bytes the checks refuse) means a
// plain request. A release that passes is kept when the server sent validators for it.
Result<FetchedRelease> fetchRelease(ServerClient& server, std::string_view publisherKey,
                                    const std::filesystem::path& floorFile);

// The highest sequence installed so far: 0 when the file is missing or does not hold a number.
std::uint64_t readSequenceFloor(const std::filesystem::path& floorFile);

// Raises the floor to sequence (never lowers it), through a flushed temporary and a rename.
Error raiseSequenceFloor(const std::filesystem::path& floorFile, std::uint64_t sequence);

// Called just before the first change of a run that a failure cannot undo (the launcher swap,
// the removal of .installed.json): raises the floor to the run's verified sequence, so the
// older release a failed run leaves behind is never installed again. An error
// ("kFloorNotRecorded: <cause>") means the change must not be made. Sequence 0 (no key) does
// nothing.
Error raiseFloorBeforeChange(const std::filesystem::path& floorFile, std::uint64_t sequence);

}  // namespace mk
