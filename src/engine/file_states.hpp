// The file-state cache: what each installed file looked like when its digest was last computed,
// kept in Game/.launcher-state.json. Used only by the task that runs the update engine.
#pragma once

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sha256.hpp"
#include "manifest/manifest.hpp"

namespace mk {

// A file's digest held as its 32 bytes: the cache keeps one for every installed file, and as
// text it took more room than the rest of the entry. Made from 64 lower-case hexadecimal
// digits; any other text (the empty one of an entry without a digest) leaves it unset, and an
// unset digest matches no text.
class PackedDigest {
 public:
  PackedDigest() = default;
  // Implicit, so the field takes the texts the text field took.
  PackedDigest(std::string_view hex);
  PackedDigest(const char* hex) : PackedDigest(std::string_view(hex)) {}
  PackedDigest(const std::string& hex) : PackedDigest(std::string_view(hex)) {}
  PackedDigest(const manifest::DigestText& hex) : PackedDigest(hex.view()) {}

  // The 64 digits, or empty when unset.
  std::string hex() const;
  // True when set and hex is its 64 digits.
  bool matches(std::string_view hex) const;
  bool operator==(const PackedDigest&) const = default;

 private:
  Digest bytes_{};
  bool set_ = false;
};

// What an installed file looked like when its digest was last computed.
struct FileState {
  std::int64_t size = 0;     // "size"
  std::int64_t modTime = 0;  // "mtime": nanoseconds since 1970-01-01 UTC
  PackedDigest sha256;       // "sha256"
  bool operator==(const FileState&) const = default;
};

// Recorded files and their states, listed as (path, state) pairs: in the cache, every recorded
// file in ascending byte order of path, each path once. Tens of thousands of entries held beside a
// release's records: the paths lie end to end in one buffer instead of a string and a heap block
// each, which took more room than the states themselves.
class FileStateList {
 public:
  struct Entry {
    std::string_view first;  // the path
    const FileState& second;
  };
  // For range-for: each entry in order.
  class Iterator {
   public:
    Iterator(const FileStateList* list, std::size_t i) : list_(list), i_(i) {}
    Entry operator*() const { return (*list_)[i_]; }
    Iterator& operator++() { return ++i_, *this; }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const FileStateList* list_;
    std::size_t i_;
  };

  FileStateList() = default;
  FileStateList(std::initializer_list<std::pair<std::string_view, FileState>> entries) {
    for (const auto& [path, state] : entries) add(path, state);
  }
  // From any range of (path, state) pairs, such as a std::map's.
  template <class It>
  FileStateList(It first, It last) {
    for (; first != last; ++first) add(first->first, first->second);
  }

  std::size_t size() const { return states_.size(); }
  bool empty() const { return states_.empty(); }
  void reserve(std::size_t entries, std::size_t pathBytes = 0);
  void clear();
  void add(std::string_view path, FileState state);

  std::string_view path(std::size_t i) const {
    const std::size_t at = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(paths_).substr(at, ends_[i] - at);
  }
  const FileState& state(std::size_t i) const { return states_[i]; }
  FileState& state(std::size_t i) { return states_[i]; }
  Entry operator[](std::size_t i) const { return {path(i), states_[i]}; }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

  friend bool operator==(const FileStateList& a, const FileStateList& b) {
    return a.paths_ == b.paths_ && a.ends_ == b.ends_ && a.states_ == b.states_;
  }

 private:
  std::string paths_;
  std::vector<std::size_t> ends_;  // where each path ends in paths_
  std::vector<FileState> states_;
};

// One compact JSON object, paths in ascending byte order, each mapped to
// {"size":..,"mtime":..,"sha256":".."}.
std::string encodeState(const FileStateList& state);
// The whole list or nothing: a document that does not decode completely gives none. A path
// listed twice takes its later entry.
std::optional<FileStateList> decodeState(std::string_view text);
// decodeState of a file's text, read a window at a time when it is in the form encodeState
// writes; none when it cannot be read.
std::optional<FileStateList> readState(const std::filesystem::path& file);

class FileStateCache {
 public:
  // file: the cache's path.
  explicit FileStateCache(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the file on a thread of its own, so that reading it overlaps what the caller does
  // next (looking at the game folder); the first use of the cache waits for it, and reads the
  // file itself when nothing started it. Once only: a cache read already holds its own changes,
  // which the file may not have yet. A missing or damaged file leaves the cache empty.
  void load();

  // The recorded state, valid until the cache next changes or saves.
  const FileState* find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  bool empty() const;
  const FileStateList& entries() const;

  // Records a file's state or forgets it; the change reaches the disk with the next save.
  void set(std::string_view path, FileState state);
  void erase(std::string_view path);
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
  // Takes what load() read, once it is read.
  void awaitLoad() const;
  // Folds the paths recorded or forgotten since the last time into sorted_.
  void settle() const;
  // The index of path in sorted_, forgotten or not.
  std::optional<std::size_t> slotOf(std::string_view path) const;

  const std::filesystem::path file_;
  // Tens of thousands of entries: a sorted list costs a fraction of a tree's memory and lookups.
  // Entries forgotten since the last settle are marked in gone_, and paths new since then wait in
  // added_, so that recording a whole install never inserts into the middle of the list.
  mutable FileStateList sorted_;
  mutable std::vector<bool> gone_;
  mutable std::size_t goneCount_ = 0;
  mutable std::map<std::string, FileState, std::less<>> added_;
  // Only loader_ touches loaded_ until awaitLoad() joins it.
  mutable bool readStarted_ = false;
  mutable std::jthread loader_;
  mutable std::optional<FileStateList> loaded_;
  std::optional<Nanos> lastSave_;
  bool dirty_ = false;
};

}  // namespace mk
