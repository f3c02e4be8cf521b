/*
 * Implements File and the file-system helpers on Win32 over one handle per File. File::open is the
 * only place a handle is created: in writing modes it opens a final reparse point itself and
 * refuses symbolic links and junctions with kErrLink, and read, write and the positioned calls
 * loop in chunks over that handle. The handle lives as an integer that h() turns back into a
 * HANDLE on each call, and close() resets it to kInvalid. Most failures become an Error through
 * pathError, which names the operation and path and carries the Windows code. statFile and
 * linkStatus read attributes by name and open a handle only for reparse points, whose tag decides
 * whether the entry is a link.
 */
#include <windows.h>
#include <winioctl.h>

#include "platform/file.hpp"
#include "platform/win32_error.hpp"

namespace mk {

namespace {
// Builds the message as the operation, a space and the path text, so "stat" on a path p reads
// "stat " followed by p's text.
Error pathError(const char* op, const std::filesystem::path& p, DWORD code) {
  return windowsError(std::string(op) + " " + pathText(p), code, true);
}
// File keeps its handle as std::intptr_t; every method converts it back through this.
HANDLE h(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }

// A positioned read or write on a handle opened for plain (not overlapped) I/O.
OVERLAPPED overlappedAt(std::int64_t offset) {
  // Zero-initialised so the event and internal fields are empty, then the 64-bit offset is split
  // into two 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}
// FILETIME counts 100 ns ticks; subtracting this many ticks moves the count to the Unix epoch
// before it is scaled to nanoseconds.
constexpr std::int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601 to 1970
// Other openers may still read, write, delete or rename the file while it is open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Only symbolic links and junctions lead elsewhere; other reparse points (cloud-file
// placeholders, deduplicated files) are the files themselves.
bool isLinkTag(DWORD attributes, DWORD tag) {
  // A tag means something only when the reparse-point attribute is set, so both are tested.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// The attributes and reparse tag of an open handle.
bool attributeTag(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
  // On false the reason is left in GetLastError for the caller to fetch.
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) != 0;
}

// The attributes and reparse tag of one directory entry, as entryAt fills them.
struct Entry {
  DWORD attributes = 0;
  DWORD tag = 0;
};

// What path itself is, a final link not followed; the system code on failure.
DWORD entryAt(const std::filesystem::path& path, Entry& out) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a final link itself rather than its target, and
  // FILE_FLAG_BACKUP_SEMANTICS lets the same call open a directory; only attribute access is asked
  // for.
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  FILE_ATTRIBUTE_TAG_INFO info{};
  // The code is captured before CloseHandle, which could overwrite the last error.
  DWORD code = attributeTag(handle, info) ? ERROR_SUCCESS : GetLastError();
  CloseHandle(handle);
  // On failure out receives the zeroed info, so callers must check the returned code before using
  // it.
  out = {info.FileAttributes, info.ReparseTag};
  return code;
}
}  // namespace

Result<File> File::open(const std::filesystem::path& path, Mode mode, int /*perm*/) {
  // Append asks only for FILE_APPEND_DATA, so every write lands at the end of the file whatever
  // the file pointer says.
  DWORD access = mode == Mode::Read     ? GENERIC_READ
                 : mode == Mode::Append ? FILE_APPEND_DATA
                                        : GENERIC_WRITE;
  // Truncation waits until the file is known to be no link; CREATE_ALWAYS would come first.
  DWORD disposition = mode == Mode::Read     ? OPEN_EXISTING
                      : mode == Mode::Create ? CREATE_NEW
                                             : OPEN_ALWAYS;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // Writing modes open a final reparse point itself so its tag can be checked before anything is
  // written; Read opens through links as usual.
  if (mode != Mode::Read) {
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    access |= FILE_READ_ATTRIBUTES;  // for the reparse tag below
  }
  HANDLE handle =
      CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    Entry e;
    // CREATE_NEW fails with ERROR_FILE_EXISTS on any existing entry; entryAt then looks at the
    // entry itself so an existing link is reported as kErrLink rather than as a plain existing
    // file.
    if (code == ERROR_FILE_EXISTS && entryAt(path, e) == ERROR_SUCCESS &&
        isLinkTag(e.attributes, e.tag)) {
      return fail(kErrLink.wrap("open " + pathText(path)));
    }
    return fail(pathError("open", path, code));
  }
  if (mode != Mode::Read) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!attributeTag(handle, info)) {
      DWORD code = GetLastError();
      CloseHandle(handle);
      return fail(pathError("open", path, code));
    }
    // A link opened this way was not followed, and refusing it keeps a write from reaching
    // whatever the link points to.
    if (isLinkTag(info.FileAttributes, info.ReparseTag)) {
      CloseHandle(handle);
      return fail(kErrLink.wrap("open " + pathText(path)));
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // Another kind of reparse point: open the file through its filter, as any program would.
      CloseHandle(handle);
      // Same access and disposition, but without FILE_FLAG_OPEN_REPARSE_POINT, so the system
      // resolves the reparse point normally.
      handle = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle == INVALID_HANDLE_VALUE) return fail(pathError("open", path, GetLastError()));
    }
  }
  File f(reinterpret_cast<std::intptr_t>(handle), path);
  // The size is set to zero through the handle that passed the link check, never by name.
  if (mode == Mode::Truncate) {
    if (Error e = f.truncate(0)) return fail(e);
  }
  return f;
}

std::size_t File::read(std::span<std::uint8_t> buf, Error& err) {
  // One call asks for at most 0x40000000 bytes so the length fits a DWORD; a larger buffer simply
  // gets a short read and the caller reads again.
  DWORD want = buf.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(buf.size());
  DWORD got = 0;
  if (!ReadFile(h(handle_), buf.data(), want, &got, nullptr)) {
    DWORD code = GetLastError();
    // A closed pipe and end of file both mean no more input: 0 is returned and err is left
    // untouched.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    err = pathError("read", path_, code);
    return 0;
  }
  // A successful read of 0 bytes is also end of input.
  return got;
}

Error File::write(std::span<const std::uint8_t> bytes) {
  // WriteFile may put fewer bytes than asked, so the loop advances by what was put until every
  // byte is written or a call fails.
  while (!bytes.empty()) {
    DWORD want = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD put = 0;
    if (!WriteFile(h(handle_), bytes.data(), want, &put, nullptr)) {
      return pathError("write", path_, GetLastError());
    }
    bytes = bytes.subspan(put);
  }
  return {};
}

// Fills the whole buffer or fails: 10 bytes from offset 100 that arrive as 6 and then 4 are read
// at 100 and then at 106.
Error File::readAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  while (!buf.empty()) {
    OVERLAPPED ov = overlappedAt(offset);
    DWORD want = buf.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(buf.size());
    DWORD got = 0;
    if (!ReadFile(h(handle_), buf.data(), want, &got, &ov)) {
      DWORD code = GetLastError();
      // A positioned read at or past the end reports ERROR_HANDLE_EOF; it becomes got = 0 so the
      // end-of-file error below handles it.
      if (code != ERROR_HANDLE_EOF) return pathError("read", path_, code);
      got = 0;
    }
    // Zero bytes before the buffer is full means the file ends before offset plus the buffer's
    // size.
    if (got == 0)
      return Error::system("read " + pathText(path_) + ": unexpected end of file", {}, true);
    buf = buf.subspan(got);
    offset += got;
  }
  return {};
}

// Writes every byte at offset, continuing after a short write at offset plus the bytes already
// put.
Error File::writeAt(std::span<const std::uint8_t> bytes, std::int64_t offset) {
  while (!bytes.empty()) {
    OVERLAPPED ov = overlappedAt(offset);
    DWORD want = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD put = 0;
    if (!WriteFile(h(handle_), bytes.data(), want, &put, &ov)) {
      return pathError("write", path_, GetLastError());
    }
    bytes = bytes.subspan(put);
    offset += put;
  }
  return {};
}

// Sets the end of file through the handle, cutting the file or extending it to size.
Error File::truncate(std::int64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(h(handle_), FileEndOfFileInfo, &info, sizeof info)) {
    return pathError("truncate", path_, GetLastError());
  }
  return {};
}

Error File::seek(std::int64_t offset) {
  LARGE_INTEGER li{};
  li.QuadPart = offset;
  // The offset counts from the start of the file; the resulting position is not returned.
  if (!SetFilePointerEx(h(handle_), li, nullptr, FILE_BEGIN)) {
    return pathError("seek", path_, GetLastError());
  }
  return {};
}

Result<std::int64_t> File::size() {
  LARGE_INTEGER li{};
  if (!GetFileSizeEx(h(handle_), &li)) return fail(pathError("stat", path_, GetLastError()));
  return static_cast<std::int64_t>(li.QuadPart);
}

Error File::sync() {
  if (!FlushFileBuffers(h(handle_))) return pathError("sync", path_, GetLastError());
  return {};
}

Error File::startWriteback() { return {}; }

Error File::makeSparse() {
  DWORD returned = 0;
  // FSCTL_SET_SPARSE with no input marks the file sparse, so ranges never written need not take
  // disk space.
  if (!DeviceIoControl(h(handle_), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    return pathError("mark sparse", path_, GetLastError());
  }
  return {};
}

Error File::close() {
  // A File already closed returns success, so calling close twice is harmless.
  if (handle_ == kInvalid) return {};
  HANDLE handle = h(handle_);
  // Cleared before CloseHandle, so even a failed close leaves the File marked closed.
  handle_ = kInvalid;
  if (!CloseHandle(handle)) return pathError("close", path_, GetLastError());
  return {};
}

void File::becomeStderr() const {
  // Points the process's standard error at this file's handle; an already closed File changes
  // nothing.
  if (handle_ != kInvalid) SetStdHandle(STD_ERROR_HANDLE, h(handle_));
}

bool isInUseCode(std::error_code code) {
  // Only system-category codes are Windows codes; anything else is never counted as in use.
  if (code.category() != std::system_category()) return false;
  return code.value() == ERROR_ACCESS_DENIED || code.value() == ERROR_SHARING_VIOLATION ||
         code.value() == ERROR_LOCK_VIOLATION;
}

bool isDiskFullCode(std::error_code code) {
  if (code.category() != std::system_category()) return false;
  return code.value() == ERROR_DISK_FULL || code.value() == ERROR_HANDLE_DISK_FULL;
}

bool isNotFoundCode(std::error_code code) {
  if (code.category() != std::system_category()) return false;
  return code.value() == ERROR_FILE_NOT_FOUND || code.value() == ERROR_PATH_NOT_FOUND;
}

namespace {
// GetFileAttributesExW does not follow a final reparse point.
DWORD attributeData(const std::filesystem::path& path, FileStatus& s, DWORD& attributes) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return GetLastError();
  // The size combines the two 32-bit halves of the attribute data.
  s.size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  std::int64_t t = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                   data.ftLastWriteTime.dwLowDateTime;
  // A time of exactly kEpochDiff100ns ticks gives 0; each tick further adds 100 ns.
  s.modTimeNs = (t - kEpochDiff100ns) * 100;
  s.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The raw attributes go back so linkStatus can test for a reparse point without another call.
  attributes = data.dwFileAttributes;
  return ERROR_SUCCESS;
}
}  // namespace

// Size, time and directory flag of the entry at path; isLink stays at FileStatus's default.
Result<FileStatus> statFile(const std::filesystem::path& path) {
  FileStatus s;
  DWORD attributes = 0;
  if (DWORD code = attributeData(path, s, attributes); code != ERROR_SUCCESS)
    return fail(pathError("stat", path, code));
  return s;
}

Result<FileStatus> linkStatus(const std::filesystem::path& path) {
  FileStatus s;
  DWORD attributes = 0;
  if (DWORD code = attributeData(path, s, attributes); code != ERROR_SUCCESS)
    return fail(pathError("stat", path, code));
  // Only a reparse point can be a link, and only its tag tells which kind: the handle that
  // reads the tag is opened for those alone.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return s;
  // Opening a handle here reads the tag, since the attributes alone cannot tell a link from other
  // reparse points.
  Entry e;
  if (DWORD code = entryAt(path, e); code != ERROR_SUCCESS)
    return fail(pathError("stat", path, code));
  s.isLink = isLinkTag(e.attributes, e.tag);
  return s;
}

LinkCheck::~LinkCheck() = default;

// Full-path queries: GetFileAttributesExW answers for a name without opening it, and only a
// reparse point costs a handle.
Result<std::optional<FileStatus>> LinkCheck::status(std::string_view rel) {
  // Forwards the relative name unchanged to statusByPath.
  return statusByPath(rel);
}

Error removeFile(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return pathError("remove", path, GetLastError());
  return {};
}

Error renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_REPLACE_EXISTING lets the rename overwrite to, and MOVEFILE_WRITE_THROUGH returns
  // only once the move has reached the disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return windowsError("rename " + pathText(from) + " " + pathText(to), GetLastError(), true);
  }
  return {};
}

Error syncFolder(const std::filesystem::path&) { return {}; }

SyncBatch::~SyncBatch() = default;

// Each written file is flushed at once, which leaves flushWritten and finish nothing to do.
Error SyncBatch::written(File& file) { return file.sync(); }

Error SyncBatch::flushWritten() { return {}; }

Error SyncBatch::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return renameFile(from, to);
}

Error SyncBatch::finish() { return {}; }

Result<std::int64_t> freeSpace(const std::filesystem::path& path) {
  ULARGE_INTEGER available{};
  // available is the space free to the calling user, which can be less than the volume's total
  // free space.
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
    return fail(pathError("free space", path, GetLastError()));
  }
  return static_cast<std::int64_t>(available.QuadPart);
}

Error setExecutable(const std::filesystem::path&) { return {}; }

Error swapExecutable(const std::filesystem::path& exe, const std::filesystem::path& next,
                     const std::filesystem::path& old) {
  // Two renames in order: exe moves aside to old, then next takes exe's name.
  if (Error e = renameFile(exe, old)) return e;
  if (Error e = renameFile(next, exe)) {
    // Without this there would be no launcher under its name until the next start repairs it.
    (void)renameFile(old, exe);
    return e;
  }
  return {};
}

}  // namespace mk
