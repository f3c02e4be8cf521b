// Files on disk with the launcher's error model. Every failure is an Error marked as a file
// operation with the system code, so callers can tell a file held open by another process.
//
// The launcher is killed, loses power and meets hostile folders. So: a file becomes visible
// under its name only complete and on disk (writeFile, SyncBatch); the writing modes of
// File::open and the checks below never write through a symbolic link or junction; and
// nothing here deletes a target before its replacement is in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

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
    Create,    // write only, a new file: fails when anything is at path already, a link too
  };

  // Opens path. Read follows links; the writing modes never do: when path itself is a symbolic
  // link (or, on Windows, a junction or symbolic-link reparse point) the open fails with
  // kErrLink and neither the link nor what it points to is changed. perm applies to a file
  // created here (POSIX; less the umask).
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
  // Writes all of bytes at offset (the file grows as needed), so that several handles can fill
  // different parts of one file at once; the position afterwards is unspecified.
  Error writeAt(std::span<const std::uint8_t> bytes, std::int64_t offset);
  // Cuts or extends the file to size bytes; the position is not moved.
  Error truncate(std::int64_t size);
  // Places the position offset bytes from the start.
  Error seek(std::int64_t offset);
  Result<std::int64_t> size();
  // Returns once everything written so far is on the disk (fsync / FlushFileBuffers), so that
  // a rename after it cannot expose a name whose bytes a power cut loses.
  Error sync();
  // Starts writing what was written so far to the disk and returns at once, so that a later
  // sync of a large file has little left to wait for: sync_file_range on Linux; nothing on
  // Windows, where only the flush itself does it.
  Error startWriteback();
  // Lets the file keep ranges never written as holes, so that a write far past its end does not
  // make the file system write zeros up to it first: FSCTL_SET_SPARSE on Windows; nothing on
  // POSIX, whose file systems do that by themselves.
  Error makeSparse();
  Error close();
  bool isOpen() const { return handle_ != kInvalid; }
  // From now on the process's standard error goes to this file.
  void becomeStderr() const;

 private:
  using Handle = std::intptr_t;
  static constexpr Handle kInvalid = -1;
  File(Handle h, std::filesystem::path path) : handle_(h), path_(std::move(path)) {}
  friend class SyncBatch;
  Handle handle_ = kInvalid;
  std::filesystem::path path_;
};

// What a write through a link meets: refused, recognisable through wrapping with is().
// "is a symbolic link or junction; the launcher writes nothing through links"
extern const Error kErrLink;

struct FileStatus {
  std::int64_t size = 0;
  std::int64_t modTimeNs = 0;  // nanoseconds since 1970-01-01 UTC
  bool isDir = false;
  bool isLink = false;  // only from linkStatus: a symbolic link or junction
};

// The status of what path names, links followed.
Result<FileStatus> statFile(const std::filesystem::path& path);
// The status of path itself, a final link not followed: isLink tells a symbolic link, or on
// Windows a junction or symbolic-link reparse point (other reparse points, such as cloud-file
// placeholders, are files).
Result<FileStatus> linkStatus(const std::filesystem::path& path);
// Fails with kErrLink (wrapped with the offending path) when an existing component of the
// manifest path rel below folder, its folders or the file itself, is a link, so that nothing
// is written, truncated or deleted through one. Components that do not exist yet end the
// check; folder itself may be a link (the player chose it).
Error checkNoLinks(const std::filesystem::path& folder, std::string_view rel);
// checkNoLinks for many paths below one folder: a folder seen to be a real folder is not looked
// at again, so a release of many files in few folders costs about one look per file.
// One thread at a time.
class LinkCheck {
 public:
  explicit LinkCheck(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~LinkCheck();
  LinkCheck(const LinkCheck&) = delete;
  LinkCheck& operator=(const LinkCheck&) = delete;

  Error check(std::string_view rel);
  // check(rel), then the status of what rel names, which is then no link: none when it does
  // not exist. POSIX looks up names relative to the open folders of the previous path (each
  // opened without following a link), so paths in manifest order cost one status query each
  // and no full path is resolved again.
  Result<std::optional<FileStatus>> status(std::string_view rel);

 private:
  // status() by full paths, one component at a time: where the open folders cannot answer
  // (an error, a link on the way), and on Windows.
  Result<std::optional<FileStatus>> statusByPath(std::string_view rel);

  std::filesystem::path folder_;
  std::unordered_set<std::string> realFolders_;  // leading parts of manifest paths
  // POSIX: folder_ and the folders of openLead_ below it, each open, outermost first; empty
  // until the first status().
  std::vector<std::intptr_t> open_;
  std::string openLead_;  // "/"-separated folders of a manifest path, open in open_
  std::string name_;      // the component being looked up, NUL-terminated for the system
};

// Reads a whole file; limit caps the bytes read (the rest is not read and raises no error).
Result<std::string> readFile(const std::filesystem::path& path, std::int64_t limit = INT64_MAX);
// Whether the file at path holds exactly data, read a piece at a time (a missing or unreadable
// file does not).
bool fileHolds(const std::filesystem::path& path, std::string_view data);
// Replaces path with a complete file holding data: a fresh temporary "<name>.tmp-<16 hex>" in
// the same folder (created with perm, never through a link) is written, synced and renamed over
// path, then the folder is synced. On failure the temporary is removed and path is left as it
// was, old content or absent; a kill at the wrong moment can leave only the temporary behind.
// A link at path is replaced, never written through.
Error writeFile(const std::filesystem::path& path, std::string_view data, int perm = 0644);
// Removes path; a link is removed itself, never what it points to.
Error removeFile(const std::filesystem::path& path);
// Renames from over to, replacing to in one step (to is never deleted first), and returns once
// the new name is on disk: write-through on Windows, the folders synced on POSIX. When it
// fails, to is left as it was.
Error renameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes the entries of folder (created, renamed, removed names) durable: fsync of the folder
// on POSIX; nothing on Windows, where NTFS journals names and renames write through.
Error syncFolder(const std::filesystem::path& folder);
// Creates path and its missing parents with permission 0755.
Error makeDirs(const std::filesystem::path& path);
Error setExecutable(const std::filesystem::path& path);

// Puts the complete, flushed file next in place of the running executable exe and keeps the
// running one as old (an earlier old is replaced). POSIX: old becomes a second name of exe (a
// hard link), then one rename puts next over exe, so a launcher exists at every moment.
// Windows, where a running executable can be renamed but not replaced or linked: exe is renamed
// to old, then next to exe; a kill between the two leaves exe missing beside next and old,
// which the next start repairs. When it fails, exe is the running launcher again.
Error swapExecutable(const std::filesystem::path& exe, const std::filesystem::path& next,
                     const std::filesystem::path& old);

// Makes many freshly written files durable for less than one full flush each, then puts them in
// place. For each file: written(file) after its last write; then rename(from, to) for each; then
// finish(). rename() first waits until the data of every file given to written() is on disk,
// so no name ever shows bytes that a power cut could lose.
//   Linux: written() starts the writeback (sync_file_range) and returns at once; the wait is
//   one syncfs per file system; the renames sync no folder each, finish() syncs each folder
//   that received a name once.
//   Windows: FlushFileBuffers per file is the only way to get a file's data on disk, so
//   written() flushes right away; the renames write through; finish() has nothing left to do.
// A failure leaves the renames done so far in place and the rest undone; the batch is then
// spent. One thread at a time.
class SyncBatch {
 public:
  SyncBatch() = default;
  ~SyncBatch();
  SyncBatch(const SyncBatch&) = delete;
  SyncBatch& operator=(const SyncBatch&) = delete;

  Error written(File& file);
  Error rename(const std::filesystem::path& from, const std::filesystem::path& to);
  Error finish();

 private:
  Error flushWritten();
  // One open handle per file system with data not yet synced (POSIX), with its device, and
  // the folders that received names since the last finish().
  std::vector<std::intptr_t> fileSystems_;
  std::vector<std::uint64_t> devices_;
  std::vector<std::filesystem::path> folders_;
};

// Bytes that the current user may still write on the file system that holds path (an existing
// folder): statvfs f_bavail, GetDiskFreeSpaceExW's bytes available to the caller.
Result<std::int64_t> freeSpace(const std::filesystem::path& path);

// True for the system codes that mean another process holds the file or access is denied:
// access denied and sharing violations on Windows; EACCES, EPERM and ETXTBSY on POSIX.
bool isInUseCode(std::error_code code);
// True for the system codes of a full disk: ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL on
// Windows; ENOSPC and EDQUOT (the user's quota) on POSIX. Use on Error::code().
bool isDiskFullCode(std::error_code code);
// True for the system codes of a path that does not exist.
bool isNotFoundCode(std::error_code code);

// Joins a manifest path ("/"-separated, relative) to a folder with the platform's separator.
std::filesystem::path joinManifestPath(const std::filesystem::path& folder, std::string_view rel);

// Path as UTF-8 text for messages.
std::string pathText(const std::filesystem::path& p);

}  // namespace mk
