// Files on disk with the launcher's error model. Every failure is an Error marked as a file
// operation with the system code, so callers can tell a file held open by another process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace mk {

// A move-only open file. Closed by the destructor if close() was not called.
class File final : public Reader, public Writer {
 public:
  enum class Mode {
    Read,      // existing file, read only
    Truncate,  // write only, created if missing, emptied
    Append,    // write only, created if missing, every write at the end
    Update,    // write only, created if missing, kept as it is; writes at the position
  };

  static Result<File> open(const std::filesystem::path& path, Mode mode, int perm = 0644);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  std::size_t read(std::span<std::uint8_t> buf, Error& err) override;
  Error write(std::span<const std::uint8_t> bytes) override;
  // Reads exactly buf.size() bytes at offset; an error when the file ends first.
  Error readAt(std::span<std::uint8_t> buf, std::int64_t offset);
  // Cuts or extends the file to size bytes; the position is not moved.
  Error truncate(std::int64_t size);
  // Places the position offset bytes from the start.
  Error seek(std::int64_t offset);
  Result<std::int64_t> size();
  Error close();
  bool isOpen() const { return handle_ != kInvalid; }
  // From now on the process's standard error goes to this file.
  void becomeStderr() const;

 private:
  using Handle = std::intptr_t;
  static constexpr Handle kInvalid = -1;
  File(Handle h, std::filesystem::path path) : handle_(h), path_(std::move(path)) {}
  Handle handle_ = kInvalid;
  std::filesystem::path path_;
};

struct FileStatus {
  std::int64_t size = 0;
  std::int64_t modTimeNs = 0;  // nanoseconds since 1970-01-01 UTC
  bool isDir = false;
};

Result<FileStatus> statFile(const std::filesystem::path& path);
// Reads a whole file; limit caps the bytes read (the rest is not read and raises no error).
Result<std::string> readFile(const std::filesystem::path& path, std::int64_t limit = INT64_MAX);
// Creates or truncates path and writes data with the given permission.
Error writeFile(const std::filesystem::path& path, std::string_view data, int perm = 0644);
Error removeFile(const std::filesystem::path& path);
// Renames from over to, replacing to.
Error renameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates path and its missing parents with permission 0755.
Error makeDirs(const std::filesystem::path& path);
Error setExecutable(const std::filesystem::path& path);

// True for the system codes that mean another process holds the file or access is denied:
// access denied and sharing violations on Windows; EACCES, EPERM and ETXTBSY on POSIX.
bool isInUseCode(std::error_code code);

// Joins a manifest path ("/"-separated, relative) to a folder with the platform's separator.
std::filesystem::path joinManifestPath(const std::filesystem::path& folder, std::string_view rel);

// Path as UTF-8 text for messages.
std::string pathText(const std::filesystem::path& p);

}  // namespace mk
