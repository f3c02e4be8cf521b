// Validation of a decoded manifest and the choice of new release notes.
#include "manifest/manifest.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/text.hpp"

namespace mk::manifest {

bool SafePath(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  if (p.find('\\') != std::string_view::npos || p.find(':') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    std::string_view part =
        p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Error File::checkChunks() const {
  if (Chunks.empty()) return {};
  std::int64_t sum = 0;
  for (const Chunk& c : Chunks) {
    // A sum past the largest size can never describe this file; refusing it here keeps every
    // later offset computation within range.
    if (c.SHA256.size() != 64 || c.Size <= 0 ||
        c.Size > std::numeric_limits<std::int64_t>::max() - sum) {
      return Error::New(fmt::format("bad chunk in {}", Path));
    }
    sum += c.Size;
  }
  if (sum != Size) {
    return Error::New(fmt::format("chunks of {} add up to {}, not {}", Path, sum, Size));
  }
  return {};
}

Error Manifest::Check() const {
  for (const File& f : Files) {
    if (!SafePath(f.Path)) return Error::New("unsafe path in manifest: " + quote(f.Path));
    if (f.SHA256.size() != 64) return Error::New(fmt::format("bad hash for {}", f.Path));
    if (Error err = f.checkChunks()) return err;
  }
  if (!SafePath(Exe)) return Error::New("unsafe exe path: " + quote(Exe));
  return {};
}

std::vector<Release> Manifest::NotesSince(std::string_view seen) const {
  std::vector<Release> out;
  if (seen == Version) return out;
  if (!Notes.empty()) out.push_back(Release{Version, Date, Notes});
  // Without a seen version this is a fresh folder: only the current release is news.
  if (seen.empty()) return out;
  for (const Release& r : History) {
    if (r.Version == seen) break;
    if (!r.Notes.empty()) out.push_back(r);
  }
  return out;
}

}  // namespace mk::manifest
