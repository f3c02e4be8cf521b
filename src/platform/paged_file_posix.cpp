/*
 * Implements PagedFile on POSIX with a private read-only mapping of the whole file. open maps the
 * file with sequential-access advice, passed drops whole pages the reader has left behind, and
 * close unmaps. An empty file is not mapped and gives an empty text. Moves hand the mapping over
 * and leave the source empty, so only one object ever unmaps it.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file.hpp"
#include "platform/paged_file.hpp"

namespace mk {

Result<PagedFile> PagedFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(posixError("open " + pathText(path), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err = posixError("stat " + pathText(path), errno);
    ::close(fd);
    return fail(err);
  }
  PagedFile f;
  // mmap rejects a length of zero, so an empty file keeps the default empty state.
  if (st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      Error err = posixError("map " + pathText(path), errno);
      ::close(fd);
      return fail(err);
    }
    // Read once, front to back.
    (void)::madvise(p, size, MADV_SEQUENTIAL);
    f.data_ = static_cast<const char*>(p);
    f.size_ = size;
    f.mapped_ = size;
  }
  ::close(fd);  // the mapping keeps the file
  return f;
}

PagedFile::~PagedFile() { close(); }

PagedFile::PagedFile(PagedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      kept_(std::move(other.kept_)) {}

PagedFile& PagedFile::operator=(PagedFile&& other) noexcept {
  if (this != &other) {
    close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

void PagedFile::passed(std::size_t offset) {
  if (mapped_ == 0) return;
  // The page size is read once, on the first call.
  static const auto kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded down to a page boundary. With 4096-byte pages, an offset of 10000 releases the first
  // 8192 bytes and keeps the page the reader is in; an offset past the end is capped at the mapped
  // size.
  const std::size_t whole = std::min(offset, mapped_) / kPage * kPage;
  // Of a private mapping never written, only the file's own pages: touched again, they are
  // read from the file.
  if (whole > 0) (void)::madvise(const_cast<char*>(data_), whole, MADV_DONTNEED);
}

void PagedFile::close() {
  if (mapped_ != 0) (void)::munmap(const_cast<char*>(data_), mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
  kept_.clear();
}

}  // namespace mk
