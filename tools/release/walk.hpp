// The game folder as the manifest sees it: every regular file with its manifest path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace mk::release {

struct GameFile {
  std::string path;             // manifest path: relative, "/"-separated, UTF-8
  std::filesystem::path local;  // where to read it (through a symbolic link inside the folder)
  std::int64_t size = 0;
};

// Lists the regular files under root, sorted by the byte order of their manifest paths. Anything
// that a manifest cannot express fails the whole walk, with every such entry named, one a line:
// a name with a backslash or colon or that is not UTF-8, a symbolic link that leaves the folder,
// breaks or names a folder, a file that is not regular, and two paths that differ only in
// letter case by foldCase (one file on Windows). Empty folders are not part of a release.
Result<std::vector<GameFile>> walkGame(const std::filesystem::path& root);

// True when s is well-formed UTF-8.
bool validUtf8(std::string_view s);

}  // namespace mk::release
