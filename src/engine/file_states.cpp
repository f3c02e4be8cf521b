#include "engine/file_states.hpp"

#include "base/json.hpp"
#include "platform/file.hpp"

namespace mk {

std::string encodeState(const FileStateMap& state) {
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

std::optional<FileStateMap> decodeState(std::string_view text) {
  rapidjson::Document doc;
  if (json::parse(doc, text)) return std::nullopt;
  FileStateMap out;
  if (doc.IsNull()) return out;
  if (!doc.IsObject()) return std::nullopt;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    FileState fs;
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

void FileStateCache::load() {
  if (auto text = readFile(file_)) {
    if (auto state = decodeState(*text)) entries_ = std::move(*state);
  }
}

const FileState* FileStateCache::find(const std::string& path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

void FileStateCache::set(const std::string& path, FileState state) {
  entries_[path] = std::move(state);
  dirty_ = true;
}

void FileStateCache::erase(const std::string& path) {
  if (entries_.erase(path) != 0) dirty_ = true;
}

void FileStateCache::clear() {
  if (!entries_.empty()) dirty_ = true;
  entries_.clear();
}

Error FileStateCache::saveThrottled(Nanos now) {
  if (lastSave_ && now - *lastSave_ < std::chrono::seconds(1)) return {};
  return flush(now);
}

Error FileStateCache::flush(Nanos now) {
  lastSave_ = now;
  if (!dirty_) return {};
  if (Error e = save()) return e;
  dirty_ = false;
  return {};
}

Error FileStateCache::save() {
  // writeFile's fresh temporary never follows a link and is flushed before the rename.
  return writeFile(file_, encodeState(entries_), 0644);
}

}  // namespace mk
