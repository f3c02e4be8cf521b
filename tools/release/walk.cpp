/*
 * Turns a game folder into the sorted list of files a manifest can name, and checks each name
 * against the manifest's rules. walkGame walks the tree and maps each entry's relative path
 * through manifestPath, which uses validUtf8 and the manifest's safePath check. It resolves
 * symbolic links against the canonical root with inside. Inexpressible entries are gathered rather
 * than failing at once; after sorting, names equal under foldCase are added, and any gathered
 * problem fails the whole walk in one message, while a filesystem error fails it directly.
 */
#include "release/walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "manifest/manifest.hpp"
#include "platform/file.hpp"

namespace mk::release {

namespace fs = std::filesystem;

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte: 0xxxxxxx, 110xxxxx, 1110xxxx or 11110xxx. A stray
    // continuation byte 10xxxxxx, or a byte 0xF8 or above, gives 0 and fails.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the lead byte's payload bits: mask 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t r = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      r = (r << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin rejects overlong forms; C0 80, for instance, decodes to 0, which is below 0x80. The
    // other tests reject values past 0x10FFFF and UTF-16 surrogates.
    if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

// True when p lies inside root; both must already be canonical.
bool inside(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  // Either root is used up, so p equals root or lies below it, or only root's last element is left
  // and it is empty, as when root ends in a separator: /g/ has the elements /, g and an empty one.
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// The manifest form of rel, or the reason a manifest cannot name it.
std::string manifestPath(const fs::path& rel, std::string& problem) {
  std::string out;
  for (const fs::path& part : rel) {
    std::u8string u = part.u8string();
    std::string name(u.begin(), u.end());
    // A later bad part overwrites an earlier problem, and the path is still built in full so the
    // message can quote it.
    if (name.find('\\') != std::string::npos) {
      problem = "its name contains a backslash";
    } else if (name.find(':') != std::string::npos) {
      problem = "its name contains a colon";
    } else if (!validUtf8(name)) {
      problem = "its name is not UTF-8 text";
    }
    if (!out.empty()) out += '/';
    out += name;
  }
  // safePath runs only on a path whose parts all passed, so at most one reason is given.
  if (problem.empty() && !manifest::safePath(out)) problem = "it is not a safe manifest path";
  return out;
}

}  // namespace

Result<std::vector<GameFile>> walkGame(const fs::path& root) {
  std::error_code ec;
  // fs::status follows a link, so a root that is a link to a folder is accepted.
  fs::file_status rootStatus = fs::status(root, ec);
  if (ec || !fs::is_directory(rootStatus)) {
    return fail(Error::make(fmt::format("game folder {} is not a folder{}", quote(pathText(root)),
                                        ec ? ": " + ec.message() : std::string())));
  }
  // Link targets come back from canonical with every link resolved, so they are compared against a
  // root resolved the same way.
  fs::path canonicalRoot = fs::canonical(root, ec);
  if (ec)
    return fail(
        Error::make(fmt::format("game folder {}: {}", quote(pathText(root)), ec.message())));

  std::vector<GameFile> files;
  std::vector<std::string> problems;
  // With directory_options::none, linked folders are not descended into; they are met as links
  // below.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return fail(Error::make(fmt::format("read {}: {}", quote(pathText(root)), ec.message())));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Also catches an error left by increment at the end of the previous pass; every filesystem
    // error ends the loop and fails the walk after it.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::string problem;
    std::string path = manifestPath(entry.path().lexically_relative(root), problem);
    fs::file_status st = entry.symlink_status(ec);
    if (ec) break;
    fs::path local = entry.path();
    if (fs::is_symlink(st)) {
      fs::path target = fs::canonical(entry.path(), ec);
      if (ec) {
        // A broken link is a problem to report, not a read error, so ec is cleared to keep
        // walking.
        ec.clear();
        problem = "it is a broken symbolic link";
      } else if (!inside(canonicalRoot, target)) {
        problem = fmt::format("it is a symbolic link that leads outside the game folder, to {}",
                              quote(pathText(target)));
      } else {
        // A link that stays inside the folder is judged by its target's type.
        st = fs::status(target, ec);
        if (ec) break;
        if (fs::is_directory(st)) problem = "it is a symbolic link to a folder";
      }
    } else if (fs::is_directory(st)) {
      // A sound folder adds nothing itself, only its files, so empty folders leave no trace.
      if (problem.empty()) continue;
      it.disable_recursion_pending();  // one line for the folder, not one per file in it
    }
    if (problem.empty() && !fs::is_regular_file(st)) problem = "it is not a regular file";
    if (!problem.empty()) {
      problems.push_back(fmt::format("{}: {}", quote(path), problem));
      continue;
    }
    // file_size follows a link, so a linked file gets its target's size while local keeps the
    // link's path.
    auto size = fs::file_size(local, ec);
    if (ec) break;
    files.push_back({std::move(path), std::move(local), static_cast<std::int64_t>(size)});
  }
  if (ec) return fail(Error::make(fmt::format("read {}: {}", quote(pathText(root)), ec.message())));

  // std::string comparison orders the paths by bytes.
  std::sort(files.begin(), files.end(),
            [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
  // Windows keeps one of two names that differ only in case, so the release could never install.
  // Found here, by the launcher's own case rule, before a byte is hashed.
  std::vector<std::pair<std::string, std::size_t>> folded;
  for (std::size_t i = 0; i < files.size(); ++i) folded.emplace_back(foldCase(files[i].path), i);
  // Sorting the folded names puts case-only twins next to each other; three such names give two
  // lines.
  std::sort(folded.begin(), folded.end());
  for (std::size_t i = 1; i < folded.size(); ++i) {
    if (folded[i].first == folded[i - 1].first) {
      problems.push_back(fmt::format("{} and {}: the names differ only in letter case",
                                     quote(files[folded[i - 1].second].path),
                                     quote(files[folded[i].second].path)));
    }
  }
  if (!problems.empty()) {
    // Sorted so the message is the same whatever order the directory listing came in.
    std::sort(problems.begin(), problems.end());
    std::string text =
        fmt::format("the game folder holds {} that a release cannot express:",
                    problems.size() == 1 ? std::string("an entry")
                                         : fmt::format("{} entries", problems.size()));
    for (const std::string& p : problems) text += "\n  " + p;
    return fail(Error::make(std::move(text)));
  }
  return files;
}

}  // namespace mk::release
