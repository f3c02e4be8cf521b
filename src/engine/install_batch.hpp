// Verified downloads are put in place in groups, so that a release of many small files pays one
// wait for the disk per group instead of one full flush per file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "engine/file_states.hpp"
#include "platform/file.hpp"

namespace mk {

// A group of finished ".part" files waiting for their rename. add() starts writing a part's
// data out; commit() waits until every added part is on disk, renames each over its target (the
// target is never deleted first), makes the names durable and records the files in the cache.
// The caller commits once full() says the group is large enough, and at the end.
// A kill before commit() loses nothing: the verified parts stay and the next run installs them
// without downloading again. Used by the one task that runs the update engine.
class InstallBatch {
 public:
  // Parts wait for at most this many files or bytes before the group is full().
  static constexpr std::size_t kMaxFiles = 256;
  static constexpr std::int64_t kMaxBytes = std::int64_t{1} << 30;

  InstallBatch(FileStateCache& files, Clock& clock) : files_(files), clock_(clock) {}
  InstallBatch(const InstallBatch&) = delete;
  InstallBatch& operator=(const InstallBatch&) = delete;

  // part holds exactly the file described by path, size and sha256 (already verified).
  Error add(const std::string& path, std::int64_t size, const std::string& sha256,
            const std::filesystem::path& part, const std::filesystem::path& target);
  bool full() const { return pending_.size() >= kMaxFiles || pendingBytes_ >= kMaxBytes; }
  // Puts every added part in place. On failure the parts not yet renamed stay where they are;
  // the error names the manifest path of the file whose rename failed.
  Error commit();

 private:
  struct Pending {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;
    std::filesystem::path part;
    std::filesystem::path target;
  };

  FileStateCache& files_;
  Clock& clock_;
  SyncBatch sync_;
  std::vector<Pending> pending_;
  std::int64_t pendingBytes_ = 0;
};

}  // namespace mk
