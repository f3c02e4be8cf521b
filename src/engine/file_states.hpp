// The file-state cache: what each installed file looked like when its digest was last computed,
// kept in Game/.launcher-state.json. Used only by the task that runs the update engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace mk {

// What an installed file looked like when its digest was last computed.
struct FileState {
  std::int64_t size = 0;     // "size"
  std::int64_t modTime = 0;  // "mtime": nanoseconds since 1970-01-01 UTC
  std::string sha256;        // "sha256"
  bool operator==(const FileState&) const = default;
};

using FileStateMap = std::map<std::string, FileState>;

// One compact JSON object, paths in ascending byte order, each mapped to
// {"size":..,"mtime":..,"sha256":".."}.
std::string encodeState(const FileStateMap& state);
// The whole map or nothing: a document that does not decode completely gives none.
std::optional<FileStateMap> decodeState(std::string_view text);

class FileStateCache {
 public:
  // file: the cache's path.
  explicit FileStateCache(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the file; a missing or damaged one leaves the cache empty.
  void load();

  const FileState* find(const std::string& path) const;
  bool contains(const std::string& path) const { return entries_.contains(path); }
  bool empty() const { return entries_.empty(); }
  const FileStateMap& entries() const { return entries_; }

  // Records a file's state or forgets it; the change reaches the disk with the next save.
  void set(const std::string& path, FileState state);
  void erase(const std::string& path);
  void clear();

  // Starts the throttle of a run: the first save comes a second after now, not at once.
  void startRun(Nanos now) { lastSave_ = now; }
  // Saves when the last save is a second old. Hashing or installing many small files must not
  // rewrite the whole cache after each one; an interruption loses at most the last second.
  Error saveThrottled(Nanos now);
  // Saves now if anything changed since the last save.
  Error flush(Nanos now);
  // Writes the whole cache through a fresh temporary file, a flush and a rename.
  Error save();

 private:
  const std::filesystem::path file_;
  FileStateMap entries_;
  std::optional<Nanos> lastSave_;
  bool dirty_ = false;
};

}  // namespace mk
