/*
 * The file layer is built here on POSIX descriptors: the handle is an int fd stored as intptr_t,
 * each interruptible call is retried on EINTR, and failures become Errors that name the operation
 * and the path. Durability rests on fsync of files and their folders, and on syncfs for SyncBatch:
 * written() gathers one duplicated descriptor per device, so rename() and finish() flush each file
 * system once. LinkCheck::status walks paths with openat and fstatat from folders kept open
 * between calls. It falls back to the full-path walk of statusByPath whenever it has to name an
 * error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file.hpp"

namespace mk {

namespace {
Error pathError(const char* op, const std::filesystem::path& p, int err) {
  return posixError(std::string(op) + " " + pathText(p), err, true);
}

// Only EINTR is retried; any other failure returns -1 with errno left for the caller.
int openRetrying(const char* path, int flags, int perm) {
  int fd;
  do {
    fd = ::open(path, flags, perm);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool isLinkAt(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder may refuse fsync where the file system has nothing to flush (some network and FUSE
// file systems); that is no failure of ours.
bool flushUnsupported(int err) { return err == EINVAL || err == ENOTSUP || err == EROFS; }

}  // namespace

Result<File> File::open(const std::filesystem::path& path, Mode mode, int perm) {
  // O_CLOEXEC keeps the descriptor out of programs the launcher starts.
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read:
      flags |= O_RDONLY;
      break;
    case Mode::Truncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::Append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case Mode::Update:
      flags |= O_WRONLY | O_CREAT;
      break;
    case Mode::Create:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  // Only a link as the final component is refused here; links among the folders above are not.
  if (mode != Mode::Read) flags |= O_NOFOLLOW;
  int fd = openRetrying(path.c_str(), flags, perm);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW answers a final link with ELOOP (O_EXCL with EEXIST): say what it is.
    if ((err == ELOOP || err == EEXIST) && mode != Mode::Read && isLinkAt(path))
      return fail(kErrLink.wrap("open " + pathText(path)));
    // EEXIST from Create on a regular file is not a link, so it is reported as it is.
    return fail(pathError("open", path, err));
  }
  return File(fd, path);
}

std::size_t File::read(std::span<std::uint8_t> buf, Error& err) {
  for (;;) {
    // The return is 0 both at end of file and on failure; err tells the two apart.
    ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    err = pathError("read", path_, errno);
    return 0;
  }
}

Error File::write(std::span<const std::uint8_t> bytes) {
  // write may take fewer bytes than asked; the loop sends the rest.
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_, errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Error File::readAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  while (!buf.empty()) {
    // pread and pwrite neither use nor move the descriptor's position.
    ssize_t n = ::pread(static_cast<int>(handle_), buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path_, errno);
    }
    // A zero-byte read before buf is full means the file is shorter than offset plus buf.size().
    if (n == 0)
      return Error::system("read " + pathText(path_) + ": unexpected end of file", {}, true);
    buf = buf.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

Error File::writeAt(std::span<const std::uint8_t> bytes, std::int64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_, errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

Error File::truncate(std::int64_t size) {
  if (::ftruncate(static_cast<int>(handle_), size) != 0) return pathError("truncate", path_, errno);
  return {};
}

Error File::seek(std::int64_t offset) {
  if (::lseek(static_cast<int>(handle_), offset, SEEK_SET) < 0)
    return pathError("seek", path_, errno);
  return {};
}

Result<std::int64_t> File::size() {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(pathError("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Error File::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return pathError("sync", path_, errno);
  return {};
}

Error File::startWriteback() {
  // With WRITE alone, sync_file_range only starts the writeback and waits for nothing; file
  // systems that refuse it count as success.
  if (::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE) != 0 &&
      !flushUnsupported(errno)) {
    return pathError("sync", path_, errno);
  }
  return {};
}

Error File::makeSparse() { return {}; }

Error File::close() {
  // The handle is marked closed before the call, so a second close or the destructor does nothing.
  if (handle_ == kInvalid) return {};
  int fd = static_cast<int>(handle_);
  handle_ = kInvalid;
  // EINTR is not retried and counts as closed.
  if (::close(fd) != 0 && errno != EINTR) return pathError("close", path_, errno);
  return {};
}

void File::becomeStderr() const {
  // dup2 replaces descriptor 2, so this file's descriptor and 2 both stay open.
  if (handle_ != kInvalid) ::dup2(static_cast<int>(handle_), 2);
}

bool isInUseCode(std::error_code code) {
  // Codes from other categories never match, even when their value is equal.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return false;
  }
  return code.value() == EACCES || code.value() == EPERM || code.value() == ETXTBSY;
}

bool isDiskFullCode(std::error_code code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return false;
  }
  return code.value() == ENOSPC || code.value() == EDQUOT;
}

bool isNotFoundCode(std::error_code code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return false;
  }
  return code.value() == ENOENT;
}

namespace {
FileStatus fromStat(const struct stat& st) {
  FileStatus s;
  s.size = st.st_size;
  // Seconds and nanoseconds become one count: 12 s and 500 ns give 12000000500.
  s.modTimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.isDir = S_ISDIR(st.st_mode);
  s.isLink = S_ISLNK(st.st_mode);
  return s;
}
}  // namespace

Result<FileStatus> statFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return fromStat(st);
}

Result<FileStatus> linkStatus(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return fromStat(st);
}

LinkCheck::~LinkCheck() {
  for (std::intptr_t fd : open_) ::close(static_cast<int>(fd));
}

Result<std::optional<FileStatus>> LinkCheck::status(std::string_view rel) {
  // Folders are only ever looked through, so O_PATH needs no read permission on them, as the
  // full-path lookups need none; a link met on the way fails the open and is left to them.
  constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (open_.empty()) {
    // folder_ itself may be a link: the player chose it.
    int fd = openRetrying(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    // folder_ is opened without O_NOFOLLOW because it may be a link; a missing folder_ answers at
    // once, and any other failure goes to the full-path walk.
    if (fd < 0) return errno == ENOENT ? Result<std::optional<FileStatus>>{} : statusByPath(rel);
    open_.push_back(fd);
  }
  const std::size_t slash = rel.rfind('/');
  const std::string_view lead =
      slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);

  // Keep the open folders that rel shares with the previous path, close the rest.
  std::size_t kept = 0, keptChars = 0;  // components and characters of openLead_ shared
  // This counts the leading folders shared with the previous path. After "a/b/x", the path "a/c/y"
  // shares "a": kept is 1 and keptChars is 1, so folder_ and a stay open, b is closed, and
  // openLead_ becomes "a".
  for (std::size_t at = 0; at < openLead_.size() && at < lead.size();) {
    std::size_t end = std::min(openLead_.find('/', at), openLead_.size());
    std::size_t leadEnd = std::min(lead.find('/', at), lead.size());
    // Requiring equal end offsets keeps "a/b" from matching "a/bc".
    if (end != leadEnd || openLead_.compare(at, end - at, lead.substr(at, end - at)) != 0) break;
    ++kept;
    keptChars = end;
    at = end + 1;
  }
  // open_ holds folder_ plus one descriptor per kept folder, hence kept + 1.
  while (open_.size() > kept + 1) {
    ::close(static_cast<int>(open_.back()));
    open_.pop_back();
  }
  openLead_.resize(keptChars);

  // Open the folders of rel not open yet.
  for (std::size_t at = keptChars == 0 ? 0 : keptChars + 1; at < lead.size();) {
    // at starts after the separator that follows the shared part, or at 0 when nothing is shared;
    // each pass opens one folder below the last one open.
    std::size_t end = std::min(lead.find('/', at), lead.size());
    name_.assign(lead.substr(at, end - at));
    int fd;
    do {
      fd = ::openat(static_cast<int>(open_.back()), name_.c_str(), kFolderFlags);
    } while (fd < 0 && errno == EINTR);
    // Any other failure, a link among them, goes to statusByPath, which says which path failed.
    if (fd < 0) {
      // Nothing below a missing folder exists either.
      if (errno == ENOENT) return std::optional<FileStatus>{};
      return statusByPath(rel);
    }
    open_.push_back(fd);
    // openLead_ grows in step with open_, so the next call compares against exactly the folders
    // that are open.
    if (!openLead_.empty()) openLead_ += '/';
    openLead_.append(name_);
    at = end + 1;
  }

  name_.assign(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a final link as a link rather than as its target.
  if (::fstatat(static_cast<int>(open_.back()), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<FileStatus>{};
    return statusByPath(rel);
  }
  if (S_ISLNK(st.st_mode)) return statusByPath(rel);  // says which path is the link
  return fromStat(st);
}

Error removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
  return {};
}

namespace {
// A bare name lives in the current folder, so "." is synced for it.
std::filesystem::path folderOf(const std::filesystem::path& p) {
  std::filesystem::path parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Error renameOnly(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return posixError("rename " + pathText(from) + " " + pathText(to), errno, true);
  }
  return {};
}
}  // namespace

Error renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The rename happens before any sync; the syncs that follow make the new entry durable.
  if (Error e = renameOnly(from, to)) return e;
  // The new name lives in to's folder; a move between folders also changed from's.
  std::filesystem::path dst = folderOf(to), src = folderOf(from);
  if (Error e = syncFolder(dst)) return e;
  if (src != dst) return syncFolder(src);
  return {};
}

Error syncFolder(const std::filesystem::path& folder) {
  int fd = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return pathError("sync", folder, errno);
  // errno is saved before close can change it.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0 && !flushUnsupported(err)) return pathError("sync", folder, err);
  return {};
}

SyncBatch::~SyncBatch() {
  // Handles kept by written() that were never flushed are closed here.
  for (std::intptr_t fd : fileSystems_) ::close(static_cast<int>(fd));
}

Error SyncBatch::written(File& file) {
  int fd = static_cast<int>(file.handle_);
  // Start the writeback now; the wait comes once for the whole batch.
  if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && !flushUnsupported(errno))
    return pathError("sync", file.path_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError("stat", file.path_, errno);
  auto dev = static_cast<std::uint64_t>(st.st_dev);
  // A file system seen before already has a kept handle, and one syncfs covers all its files.
  if (std::find(devices_.begin(), devices_.end(), dev) != devices_.end()) return {};
  // A handle of our own on that file system: the caller closes the file.
  int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (keep < 0) return pathError("sync", file.path_, errno);
  devices_.push_back(dev);
  fileSystems_.push_back(keep);
  return {};
}

Error SyncBatch::flushWritten() {
  Error err;
  for (std::intptr_t fd : fileSystems_) {
    // After the first failure no more file systems are synced, but every kept handle is still
    // closed.
    if (err.ok() && ::syncfs(static_cast<int>(fd)) != 0)
      err = posixError("sync file system", errno);
    ::close(static_cast<int>(fd));
  }
  // The lists are cleared either way, so a later rename does not flush these again.
  fileSystems_.clear();
  devices_.clear();
  return err;
}

Error SyncBatch::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Every rename waits for the pending flush; when nothing new has been written since, the flush
  // has no handles and returns at once.
  if (Error e = flushWritten()) return e;
  if (Error e = renameOnly(from, to)) return e;
  // Both folders are noted, each only once, for finish() to sync.
  for (const std::filesystem::path& f : {folderOf(to), folderOf(from)}) {
    if (std::find(folders_.begin(), folders_.end(), f) == folders_.end()) folders_.push_back(f);
  }
  return {};
}

Error SyncBatch::finish() {
  if (Error e = flushWritten()) return e;
  // The list is moved out and cleared, since a moved-from vector has no guaranteed contents; the
  // first failing folder returns with the rest left unsynced.
  std::vector<std::filesystem::path> folders = std::move(folders_);
  folders_.clear();
  for (const std::filesystem::path& f : folders) {
    if (Error e = syncFolder(f)) return e;
  }
  return {};
}

Result<std::int64_t> freeSpace(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(pathError("statvfs", path, errno));
  // Free blocks times fragment size: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

Error swapExecutable(const std::filesystem::path& exe, const std::filesystem::path& next,
                     const std::filesystem::path& old) {
  // A missing old copy is fine; any other failure stops before exe is touched.
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) return pathError("remove", old, errno);
  // This is a hard link, so exe and old name the same running file until the rename.
  if (::link(exe.c_str(), old.c_str()) != 0) return pathError("link", old, errno);
  // old must be on disk before exe can stop naming the running launcher.
  if (Error e = syncFolder(folderOf(old))) return e;
  // renameFile replaces exe in one step and syncs its folder.
  return renameFile(next, exe);
}

Error setExecutable(const std::filesystem::path& path) {
  // The mode is set to exactly 0755, dropping any other bits.
  if (::chmod(path.c_str(), 0755) != 0) return pathError("chmod", path, errno);
  return {};
}

}  // namespace mk
