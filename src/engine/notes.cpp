#include "engine/notes.hpp"

#include <set>

#include "base/text.hpp"
#include "platform/file.hpp"

namespace mk {

std::string seenVersion(const launcher& l) {
  if (auto text = readFile(l.game / ".launcher-version")) return std::string(trimSpace(*text));
  return l.state.empty() ? std::string() : std::string("?");
}

void markSeen(const launcher& l, std::string_view version) {
  std::string text(version);
  text += '\n';
  writeFile(l.game / ".launcher-version", text);
}

std::vector<release> releases(const manifest::Manifest* m, std::string_view seen) {
  std::vector<release> out;
  if (m == nullptr) return out;
  std::set<std::string> fresh;
  for (const auto& r : m->NotesSince(seen)) fresh.insert(r.Version);
  out.push_back({m->Version, m->Date, m->Notes, m->Notes.empty(), fresh.contains(m->Version)});
  for (const auto& h : m->History) {
    if (h.Notes.empty()) continue;
    out.push_back({h.Version, h.Date, h.Notes, false, fresh.contains(h.Version)});
  }
  if (out.front().Notes.empty() && out.size() >= 2) out.erase(out.begin());
  return out;
}

}  // namespace mk
