/*
 * Turns the file-state cache to and from JSON and writes it into the game folder. decodeState
 * gives all entries or none, and saveState goes through a temporary file and a rename.
 */
#include "engine/state.hpp"

#include "base/json.hpp"
#include "platform/file.hpp"

namespace mk {

std::string encodeState(const std::map<std::string, FileState>& state) {
  json::Writer w(false);
  w.beginObject();
  // std::map orders std::string keys by unsigned byte value.
  for (const auto& [path, fs] : state) {
    w.key(path).beginObject();
    w.key("size").int64(fs.size);
    w.key("mtime").int64(fs.modTime);
    w.key("sha256").string(fs.sha256);
    w.endObject();
  }
  w.endObject();
  return w.take();
}

std::optional<std::map<std::string, FileState>> decodeState(std::string_view text) {
  rapidjson::Document doc;
  if (json::parse(doc, text)) return std::nullopt;
  std::map<std::string, FileState> out;
  if (doc.IsNull()) return out;
  if (!doc.IsObject()) return std::nullopt;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    FileState fs;
    // A null entry keeps its path with a default FileState. Any other entry must be an object
    // whose size, mtime and sha256 all read, or the whole decode fails.
    if (!it->value.IsNull()) {
      if (!it->value.IsObject() || json::readInt64(it->value, "size", fs.size) ||
          json::readInt64(it->value, "mtime", fs.modTime) ||
          json::readString(it->value, "sha256", fs.sha256)) {
        return std::nullopt;
      }
    }
    out[std::string(it->name.GetString(), it->name.GetStringLength())] = std::move(fs);
  }
  return out;
}

void Launcher::saveState() {
  std::filesystem::path tmp = game / ".launcher-state.json.tmp";
  // A failed write skips the rename, so the earlier .launcher-state.json stays whole. The rename's
  // own result is ignored.
  if (writeFile(tmp, encodeState(state), 0644)) return;
  (void)renameFile(tmp, game / ".launcher-state.json");
}

}  // namespace mk
