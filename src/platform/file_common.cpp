/*
 * This is the platform-neutral half of the file layer: moving File handles, walking manifest paths
 * one component at a time, and the helpers built on File::open. forEachPrefix is the only splitter
 * of "/"-separated manifest paths, and both joinManifestPath and LinkCheck::statusByPath go
 * through it, so both see the same components. writeFile runs Create, write, sync, close and
 * renameFile in that order, so the name only ever points at synced bytes.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "platform/file.hpp"

namespace mk {

const Error kErrLink =
    Error::make("is a symbolic link or junction; the launcher writes nothing through links");

// The source is left invalid so that its destructor closes nothing.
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

namespace {

// Calls visit with folder joined to each leading part of the "/"-separated rel in turn; stops
// early when visit returns false.
template <class Visit>
void forEachPrefix(const std::filesystem::path& folder, std::string_view rel, Visit visit) {
  std::filesystem::path out = folder;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Each part is built from a UTF-8 string, so manifest bytes are read as UTF-8 whatever the
    // narrow encoding is.
    out /= std::filesystem::path(std::u8string(part.begin(), part.end()));
    if (!visit(out) || slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

// A name beside path that nobody else picks: 64 random bits.
std::filesystem::path tempPathFor(const std::filesystem::path& path) {
  // Each thread has its own generator, seeded once, so no lock is needed; the suffix always has 16
  // hex digits, zero-padded.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path name = path.filename();
  name += fmt::format(".tmp-{:016x}", rng());
  return path.parent_path() / name;
}

}  // namespace

std::filesystem::path joinManifestPath(const std::filesystem::path& folder, std::string_view rel) {
  std::filesystem::path out;
  // Only the last visited path is kept: folder joined with every component of rel.
  forEachPrefix(folder, rel, [&](const std::filesystem::path& p) {
    out = p;
    return true;
  });
  return out;
}

Error checkNoLinks(const std::filesystem::path& folder, std::string_view rel) {
  return LinkCheck(folder).check(rel);
}

Error LinkCheck::check(std::string_view rel) {
  auto st = statusByPath(rel);
  return st ? Error{} : st.error();
}

Result<std::optional<FileStatus>> LinkCheck::statusByPath(std::string_view rel) {
  Error found;
  std::optional<FileStatus> last;
  std::size_t from = 0;  // where the component in hand starts in rel
  forEachPrefix(folder_, rel, [&](const std::filesystem::path& p) {
    // For rel "a/b/c.txt" the visits see leads "a", then "a/b", then the whole path; the last one
    // has end npos, so its status is the one returned and it is never cached.
    std::size_t end = rel.find('/', from);
    from = end + 1;
    std::string_view lead = rel.substr(0, end);
    // A folder already seen to be a real folder skips the status query; the file itself is always
    // queried.
    if (end != std::string_view::npos && realFolders_.contains(std::string(lead))) return true;
    auto st = linkStatus(p);
    if (!st) {
      // Nothing below a missing component exists either.
      if (!isNotFoundCode(st.error().code())) found = st.error();
      return false;
    }
    if (st->isLink) {
      found = kErrLink.wrap(pathText(p));
      return false;
    }
    if (end == std::string_view::npos) last = *st;
    if (end != std::string_view::npos && st->isDir) realFolders_.emplace(lead);
    return true;
  });
  // A missing component is no error: last stays empty and the result says nothing is there.
  if (found) return fail(found);
  return last;
}

std::string pathText(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

Result<std::string> readFile(const std::filesystem::path& path, std::int64_t limit) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return fail(f.error());
  auto size = f->size();
  // When the size query fails, 0 is passed on instead of failing the read.
  return readAllBounded(*f, limit, size ? *size : 0);
}

bool fileHolds(const std::filesystem::path& path, std::string_view data) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return false;
  auto size = f->size();
  // A length mismatch gives the answer without reading; empty data against an empty file skips the
  // loop and holds.
  if (!size || *size != static_cast<std::int64_t>(data.size())) return false;
  // The comparison goes at most 64 KiB at a time: 100 KiB of data is compared as 64 KiB, then 36
  // KiB.
  std::vector<std::uint8_t> buf(std::min<std::size_t>(data.size(), 64 * 1024));
  for (std::size_t at = 0; at < data.size();) {
    std::span<std::uint8_t> piece = std::span(buf).first(std::min(buf.size(), data.size() - at));
    if (f->readAt(piece, static_cast<std::int64_t>(at))) return false;
    if (std::memcmp(piece.data(), data.data() + at, piece.size()) != 0) return false;
    at += piece.size();
  }
  return true;
}

Error writeFile(const std::filesystem::path& path, std::string_view data, int perm) {
  std::filesystem::path tmp = tempPathFor(path);
  auto f = File::open(tmp, File::Mode::Create, perm);
  if (!f) return f.error();
  Error err = f->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  // The sync comes before close, so a power cut after the rename cannot leave the name with
  // missing bytes; the close error counts only when nothing failed earlier.
  if (err.ok()) err = f->sync();
  Error closeErr = f->close();
  if (err.ok()) err = closeErr;
  if (err.ok()) err = renameFile(tmp, path);
  // After a failed rename the temporary is still there; after a good one this finds nothing.
  if (err) (void)removeFile(tmp);
  return err;
}

Error makeDirs(const std::filesystem::path& path) {
  std::error_code ec;
  // A folder that already exists is no error.
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::system("mkdir " + pathText(path) + ": " + ec.message(), ec, true);
  return {};
}

}  // namespace mk
