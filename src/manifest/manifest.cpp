// Validation of a decoded manifest and the choice of new release notes.
#include "manifest/manifest.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/text.hpp"

namespace mk::manifest {

bool safePath(std::string_view p) {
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
  if (chunks.empty()) return {};
  std::int64_t sum = 0;
  for (const Chunk& c : chunks) {
    // A sum past the largest size can never describe this file; refusing it here keeps every
    // later offset computation within range.
    if (c.sha256.size() != 64 || c.size <= 0 ||
        c.size > std::numeric_limits<std::int64_t>::max() - sum) {
      return Error::make(fmt::format("bad chunk in {}", path));
    }
    sum += c.size;
  }
  if (sum != size) {
    return Error::make(fmt::format("chunks of {} add up to {}, not {}", path, sum, size));
  }
  return {};
}

Error Manifest::check() const {
  for (const File& f : files) {
    if (!safePath(f.path)) return Error::make("unsafe path in manifest: " + quote(f.path));
    if (f.sha256.size() != 64) return Error::make(fmt::format("bad hash for {}", f.path));
    if (Error err = f.checkChunks()) return err;
  }
  if (!safePath(exe)) return Error::make("unsafe exe path: " + quote(exe));
  return {};
}

std::vector<Release> Manifest::notesSince(std::string_view seen) const {
  std::vector<Release> out;
  if (seen == version) return out;
  if (!notes.empty()) out.push_back(Release{version, date, notes});
  // Without a seen version this is a fresh folder: only the current release is news.
  if (seen.empty()) return out;
  for (const Release& r : history) {
    if (r.version == seen) break;
    if (!r.notes.empty()) out.push_back(r);
  }
  return out;
}

}  // namespace mk::manifest
