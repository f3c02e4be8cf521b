// verify: does a download folder hold everything its manifest promises?
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mk::release {

struct VerifyReport {
  std::vector<std::string> faults;  // one line each; empty when the folder is sound
  std::int64_t objects = 0;         // distinct objects read
  std::int64_t bytes = 0;           // their bytes
  std::uint64_t sequence = 0;       // of a signature that holds for the key given; else 0
  std::int64_t compressed = 0;      // gzip copies (objects/<sha256>.gz, manifest.json.gz) checked
  std::int64_t deltas = 0;          // deltas (objects/<sha256>.from-<base>) checked
};

// Checks that manifest.json parses and passes Check, and that every object it names (whole
// files, chunks, the launcher executable) exists, has the size the manifest gives and hashes to
// its name, that each chunked file's chunks joined give the file's digest, and that every gzip
// copy of those objects unpacks to exactly the object, and that every delta a chunk lists has its
// size and, applied to its base object, gives exactly the chunk. With publicKey (130 hexadecimal
// characters) manifest.sig must also be a signature by that key over manifest.json, as launchers
// built with the key check it; without one, a manifest.sig present must at least be well formed.
VerifyReport verifyFolder(const std::filesystem::path& dir,
                          const std::optional<std::string>& publicKey = std::nullopt);

}  // namespace mk::release
