#include "engine/notes.hpp"

#include <set>

#include "base/text.hpp"
#include "platform/file.hpp"

namespace mk {

std::string seenVersion(const Launcher& l) {
  if (auto text = readFile(l.game / ".launcher-version")) return std::string(trimSpace(*text));
  return l.files.empty() ? std::string() : std::string("?");
}

void markSeen(const Launcher& l, std::string_view version) {
  std::string text(version);
  text += '\n';
  // Most runs see the same version again: no rewrite and flush for them. Losing the file only
  // shows the same notes again next time.
  if (fileHolds(l.game / ".launcher-version", text)) return;
  (void)writeFile(l.game / ".launcher-version", text);
}

std::vector<ReleaseEntry> releases(const manifest::Manifest* m, std::string_view seen) {
  std::vector<ReleaseEntry> out;
  if (m == nullptr) return out;
  std::set<std::string> fresh;
  for (const auto& r : m->notesSince(seen)) fresh.insert(r.version);
  out.push_back({m->version, m->date, m->notes, m->notes.empty(), fresh.contains(m->version)});
  for (const auto& h : m->history) {
    if (h.notes.empty()) continue;
    out.push_back({h.version, h.date, h.notes, false, fresh.contains(h.version)});
  }
  if (out.front().notes.empty() && out.size() >= 2) out.erase(out.begin());
  return out;
}

}  // namespace mk
