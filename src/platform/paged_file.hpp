// A file read once from front to back through a read-only mapping that lets go of the pages
// behind the reader: a large file (a release's record) then costs the process a window of its
// pages, not its whole size beside what is made from it. A page let go is read again from the
// file if touched, so the text stays whole throughout; the file must only not be changed in
// place meanwhile (the launcher replaces its files by renaming, which leaves a mapping as it
// was). Where no mapping is used the bytes are read into memory and kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mk {

class PagedFile {
 public:
  static Result<PagedFile> open(const std::filesystem::path& path);
  PagedFile() = default;
  ~PagedFile();
  PagedFile(PagedFile&& other) noexcept;
  PagedFile& operator=(PagedFile&& other) noexcept;
  PagedFile(const PagedFile&) = delete;
  PagedFile& operator=(const PagedFile&) = delete;

  std::string_view text() const { return {data_, size_}; }
  // The reader is done with the bytes before offset for now: the whole pages among them leave
  // the process's memory.
  void passed(std::size_t offset);

 private:
  void close();

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes mapped at data_; 0 when the text is held in kept_
  std::string kept_;
};

}  // namespace mk
