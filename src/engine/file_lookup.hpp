// The first look at a release's files: each one's status, with links inside the game folder
// refused before anything is read, written or removed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "manifest/manifest.hpp"
#include "platform/file.hpp"

namespace mk {

// Each file's status in list order, none for a file that does not exist; the first link
// refusal or failure in list order otherwise. parts: how many threads share the list, in
// consecutive runs of files, so each keeps the folders of its neighbours open.
Result<std::vector<std::optional<FileStatus>>> lookUpFiles(const std::filesystem::path& game,
                                                           const std::vector<manifest::File>& files,
                                                           std::size_t parts);

// The parts for a list of count files on this machine: one per core, up to four, for lists long
// enough that a thread's start is small beside its share of the queries.
std::size_t lookUpParts(std::size_t count);

}  // namespace mk
