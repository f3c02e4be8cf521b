#include <utility>

#include "platform/file.hpp"
#include "platform/paged_file.hpp"

namespace mk {

// Windows trims a process's working set by itself; the text is read into memory and kept.
Result<PagedFile> PagedFile::open(const std::filesystem::path& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  PagedFile f;
  f.kept_ = std::move(*text);
  f.data_ = f.kept_.data();
  f.size_ = f.kept_.size();
  return f;
}

PagedFile::~PagedFile() { close(); }

PagedFile::PagedFile(PagedFile&& other) noexcept { *this = std::move(other); }

PagedFile& PagedFile::operator=(PagedFile&& other) noexcept {
  if (this != &other) {
    kept_ = std::move(other.kept_);
    data_ = kept_.data();
    size_ = kept_.size();
    other.close();
  }
  return *this;
}

void PagedFile::passed(std::size_t) {}

void PagedFile::close() {
  kept_.clear();
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace mk
