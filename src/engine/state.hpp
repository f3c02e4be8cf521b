// .launcher-state.json: the file-state cache on disk.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/launcher.hpp"

namespace mk {

// One compact JSON object, paths in ascending byte order, each mapped to
// {"size":..,"mtime":..,"sha256":".."}.
std::string encodeState(const std::map<std::string, FileState>& state);
// The whole map or nothing: a document that does not decode completely gives none.
std::optional<std::map<std::string, FileState>> decodeState(std::string_view text);

}  // namespace mk
