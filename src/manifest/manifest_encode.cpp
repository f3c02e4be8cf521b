// The manifest as the release writer stores it: record key order, empty optional keys left out.
#include "base/json.hpp"
#include "manifest/manifest.hpp"

namespace mk::manifest {

namespace {

// Writes the key and its array of texts; both callers call it only when the list is non-empty, so
// an empty "notes" is never written.
void writeNotes(json::Writer& w, const std::vector<std::string>& notes) {
  w.key("notes").beginArray();
  for (const auto& n : notes) w.string(n);
  w.endArray();
}

}  // namespace

// Keys go out in record order. Version, exe and files are written even when empty; each other key
// is left out when empty, which the decoders read back as the same empty value they start from.
std::string encode(const Manifest& m, bool indent) {
  json::Writer w(indent);
  w.beginObject();
  w.key("version").string(m.version);
  w.key("exe").string(m.exe);
  if (!m.args.empty()) {
    w.key("args").beginArray();
    for (const auto& a : m.args) w.string(a);
    w.endArray();
  }
  // A launcher that is present always writes both size and sha256, even when they are zero or
  // empty.
  if (m.launcher) {
    w.key("launcher").beginObject();
    w.key("size").int64(m.launcher->size);
    w.key("sha256").string(m.launcher->sha256);
    w.endObject();
  }
  if (!m.date.empty()) w.key("date").string(m.date);
  if (!m.notes.empty()) writeNotes(w, m.notes);
  if (!m.history.empty()) {
    w.key("history").beginArray();
    for (const Release& r : m.history) {
      w.beginObject();
      w.key("version").string(r.version);
      if (!r.date.empty()) w.key("date").string(r.date);
      if (!r.notes.empty()) writeNotes(w, r.notes);
      w.endObject();
    }
    w.endArray();
  }
  // Always written, so a manifest with no files gives "files": [].
  w.key("files").beginArray();
  for (const File& f : m.files) {
    w.beginObject();
    w.key("path").string(f.path);
    w.key("size").int64(f.size);
    w.key("sha256").string(f.sha256);
    // Chunks, and deltas within them, are left out when empty, as args are above.
    if (!f.chunks.empty()) {
      w.key("chunks").beginArray();
      for (const Chunk& c : f.chunks) {
        w.beginObject();
        w.key("size").int64(c.size);
        w.key("sha256").string(c.sha256);
        if (!c.deltas.empty()) {
          w.key("deltas").beginArray();
          for (const Delta& d : c.deltas) {
            w.beginObject();
            w.key("base").string(d.base);
            w.key("size").int64(d.size);
            w.endObject();
          }
          w.endArray();
        }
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
