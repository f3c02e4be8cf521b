#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.hpp"

namespace mk {

namespace {
Error pathError(const char* op, const std::filesystem::path& p, int err) {
  return posixError(std::string(op) + " " + pathText(p), err, true);
}
}  // namespace

Result<File> File::open(const std::filesystem::path& path, Mode mode, int perm) {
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
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(pathError("open", path, errno));
  return File(fd, path);
}

std::size_t File::read(std::span<std::uint8_t> buf, Error& err) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    err = pathError("read", path_, errno);
    return 0;
  }
}

Error File::write(std::span<const std::uint8_t> bytes) {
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
    ssize_t n = ::pread(static_cast<int>(handle_), buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path_, errno);
    }
    if (n == 0)
      return Error::system("read " + pathText(path_) + ": unexpected end of file", {}, true);
    buf = buf.subspan(static_cast<std::size_t>(n));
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

Error File::close() {
  if (handle_ == kInvalid) return {};
  int fd = static_cast<int>(handle_);
  handle_ = kInvalid;
  if (::close(fd) != 0 && errno != EINTR) return pathError("close", path_, errno);
  return {};
}

void File::becomeStderr() const {
  if (handle_ != kInvalid) ::dup2(static_cast<int>(handle_), 2);
}

bool isInUseCode(std::error_code code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return false;
  }
  return code.value() == EACCES || code.value() == EPERM || code.value() == ETXTBSY;
}

Result<FileStatus> statFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  FileStatus s;
  s.size = st.st_size;
  s.modTimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.isDir = S_ISDIR(st.st_mode);
  return s;
}

Error removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
  return {};
}

Error renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return posixError("rename " + pathText(from) + " " + pathText(to), errno, true);
  }
  return {};
}

Error makeDirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::system("mkdir " + pathText(path) + ": " + ec.message(), ec, true);
  return {};
}

Error setExecutable(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0755) != 0) return pathError("chmod", path, errno);
  return {};
}

}  // namespace mk
