// One read of a game file gives everything the manifest says about it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "manifest/manifest.hpp"
#include "release/progress.hpp"

namespace mk::release {

struct Scanned {
  std::int64_t size = 0;
  std::string sha256;                   // the whole file
  std::vector<manifest::Chunk> chunks;  // empty unless cut
};

// Reads path once: its SHA-256 and size, and when cut is true its chunks with the launcher's own
// chunker (which digests the whole file on a second thread while it cuts). progress, when given,
// counts the bytes read.
Result<Scanned> scanFile(const std::filesystem::path& path, bool cut, Progress* progress);

}  // namespace mk::release
