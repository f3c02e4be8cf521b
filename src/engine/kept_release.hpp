// The release as last accepted from the download server: the exact bytes of manifest.json and,
// for a launcher with a publisher's key, of manifest.sig, with the validators the server sent
// for each. The next check asks the server whether they are still current ("If-None-Match",
// "If-Modified-Since"), and a 304 costs a few hundred bytes instead of the whole manifest.
//
// One file beside the launcher, ".manifest-cache": a line of JSON (format, download folder,
// sizes, SHA-256 digests and validators), then the manifest's bytes, then the signature's. It is
// written whole through a flushed temporary and a rename; a copy whose sizes or digests do not
// hold is not used, so a damaged file costs one plain request and nothing else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/client.hpp"

namespace mk {

inline constexpr std::string_view kKeptReleaseName = ".manifest-cache";

struct KeptRelease {
  std::string folder;  // the download folder URL it came from, without any password
  std::string manifest;
  // The manifest's SHA-256 (hexadecimal) as checked by readKeptRelease; not read by
  // writeKeptRelease, which digests what it writes.
  std::string manifestSha256;
  Validators manifestValidators;
  std::string signature;  // empty for a launcher without a key
  Validators signatureValidators;
};

// The kept release at file, checked against its digests; nullopt when there is none, or it is
// damaged, cut or of another format.
std::optional<KeptRelease> readKeptRelease(const std::filesystem::path& file);

// Replaces file with kept, crash-safe.
Error writeKeptRelease(const std::filesystem::path& file, const KeptRelease& kept);

}  // namespace mk
