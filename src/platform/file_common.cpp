#include "platform/file.hpp"

namespace mk {

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kInvalid;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();  // a handle being replaced; its owner kept no data to lose
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kInvalid;
  }
  return *this;
}

// Writers close explicitly and check the result; this only releases what is left.
File::~File() { (void)close(); }

std::filesystem::path joinManifestPath(const std::filesystem::path& folder, std::string_view rel) {
  std::filesystem::path out = folder;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out /= std::filesystem::path(std::u8string(part.begin(), part.end()));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string pathText(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

Result<std::string> readFile(const std::filesystem::path& path, std::int64_t limit) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return fail(f.error());
  std::string out;
  std::uint8_t buf[65536];
  while (static_cast<std::int64_t>(out.size()) < limit) {
    Error err;
    std::size_t want = sizeof buf;
    std::int64_t left = limit - static_cast<std::int64_t>(out.size());
    if (left < static_cast<std::int64_t>(want)) want = static_cast<std::size_t>(left);
    std::size_t n = f->read(std::span<std::uint8_t>(buf, want), err);
    out.append(reinterpret_cast<const char*>(buf), n);
    if (err) return fail(err);
    if (n == 0) break;
  }
  return out;
}

Error writeFile(const std::filesystem::path& path, std::string_view data, int perm) {
  auto f = File::open(path, File::Mode::Truncate, perm);
  if (!f) return f.error();
  Error err = f->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  Error closeErr = f->close();
  return err ? err : closeErr;
}

}  // namespace mk
