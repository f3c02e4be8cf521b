// The manifest as the release writer stores it: record key order, empty optional keys left out.
#include "base/json.hpp"
#include "manifest/manifest.hpp"

namespace mk::manifest {

namespace {

void writeNotes(json::Writer& w, const std::vector<std::string>& notes) {
  w.key("notes").beginArray();
  for (const auto& n : notes) w.string(n);
  w.endArray();
}

}  // namespace

std::string Encode(const Manifest& m, bool indent) {
  json::Writer w(indent);
  w.beginObject();
  w.key("version").string(m.Version);
  w.key("exe").string(m.Exe);
  if (!m.Args.empty()) {
    w.key("args").beginArray();
    for (const auto& a : m.Args) w.string(a);
    w.endArray();
  }
  if (m.Launcher) {
    w.key("launcher").beginObject();
    w.key("size").int64(m.Launcher->Size);
    w.key("sha256").string(m.Launcher->SHA256);
    w.endObject();
  }
  if (!m.Date.empty()) w.key("date").string(m.Date);
  if (!m.Notes.empty()) writeNotes(w, m.Notes);
  if (!m.History.empty()) {
    w.key("history").beginArray();
    for (const Release& r : m.History) {
      w.beginObject();
      w.key("version").string(r.Version);
      if (!r.Date.empty()) w.key("date").string(r.Date);
      if (!r.Notes.empty()) writeNotes(w, r.Notes);
      w.endObject();
    }
    w.endArray();
  }
  w.key("files").beginArray();
  for (const File& f : m.Files) {
    w.beginObject();
    w.key("path").string(f.Path);
    w.key("size").int64(f.Size);
    w.key("sha256").string(f.SHA256);
    if (!f.Chunks.empty()) {
      w.key("chunks").beginArray();
      for (const Chunk& c : f.Chunks) {
        w.beginObject();
        w.key("size").int64(c.Size);
        w.key("sha256").string(c.SHA256);
        w.endObject();
      }
      w.endArray();
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

}  // namespace mk::manifest
