// The first look at a release's files: each one's status, with links inside the game folder
// refused before anything is read, written or removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "manifest/manifest.hpp"
#include "platform/file.hpp"

namespace mk {

// The status of each file of a list, none for one that does not exist. Held by the ten thousand
// beside a release's records and the file-state cache: half the room of a list of optionals.
class FoundFiles {
 public:
  explicit FoundFiles(std::size_t count) : times_(count), sizes_(count), flags_(count, 0) {}
  std::size_t size() const { return flags_.size(); }
  std::optional<FileStatus> operator[](std::size_t i) const;
  // Threads may set different files at once.
  void set(std::size_t i, const std::optional<FileStatus>& status);

 private:
  static constexpr std::uint8_t kFound = 1, kDir = 2, kLink = 4;
  std::vector<std::int64_t> times_;
  std::vector<std::int64_t> sizes_;
  std::vector<std::uint8_t> flags_;  // none set: missing
};

// Each file's status in list order; the first link refusal or failure in list order otherwise.
// parts: how many threads share the list, in consecutive runs of files, so each keeps the
// folders of its neighbours open.
Result<FoundFiles> lookUpFiles(const std::filesystem::path& game,
                               const std::vector<manifest::File>& files, std::size_t parts);

// The parts for a list of count files on this machine: one per core, up to four, for lists long
// enough that a thread's start is small beside its share of the queries.
std::size_t lookUpParts(std::size_t count);

}  // namespace mk
