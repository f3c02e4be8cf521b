/*
 * Looks up the status of each file of a list by splitting it into consecutive runs that threads
 * query at once, each through its own LinkCheck, and keeps the results in FoundFiles' parallel
 * arrays. lookUpParts picks how many runs a list gets.
 */
#include "engine/file_lookup.hpp"

#include <algorithm>
#include <thread>

namespace mk {

std::optional<FileStatus> FoundFiles::operator[](std::size_t i) const {
  // A cleared flag byte means missing; the size and time in that slot are then stale.
  if ((flags_[i] & kFound) == 0) return std::nullopt;
  return FileStatus{sizes_[i], times_[i], (flags_[i] & kDir) != 0, (flags_[i] & kLink) != 0};
}

void FoundFiles::set(std::size_t i, const std::optional<FileStatus>& status) {
  if (!status) {
    flags_[i] = 0;
    return;
  }
  sizes_[i] = status->size;
  times_[i] = status->modTimeNs;
  flags_[i] =
      static_cast<std::uint8_t>(kFound | (status->isDir ? kDir : 0) | (status->isLink ? kLink : 0));
}

Result<FoundFiles> lookUpFiles(const std::filesystem::path& game,
                               const std::vector<manifest::File>& files, std::size_t parts) {
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(files.size(), 1));
  // Each part writes only its own elements of found and errors.
  FoundFiles found(files.size());
  std::vector<Error> errors(parts);
  auto lookUpPart = [&](std::size_t part) {
    // Example: 10 files in 3 parts give [0,3), [3,6) and [6,10), so every index is covered once.
    const std::size_t begin = files.size() * part / parts;
    const std::size_t end = files.size() * (part + 1) / parts;
    LinkCheck links(game);
    for (std::size_t i = begin; i < end; ++i) {
      auto st = links.status(files[i].path);
      if (!st) {
        errors[part] = st.error();
        return;
      }
      found.set(i, *st);
    }
  };
  {
    std::vector<std::jthread> others;
    others.reserve(parts - 1);
    for (std::size_t part = 1; part < parts; ++part) others.emplace_back(lookUpPart, part);
    // The calling thread takes part 0 itself; the jthreads join when this block ends, before
    // errors are read.
    lookUpPart(0);
  }
  for (const Error& err : errors) {
    if (err) return fail(err);
  }
  return found;
}

std::size_t lookUpParts(std::size_t count) {
  // Below this a part's queries take less than a thread's start and its cold caches.
  constexpr std::size_t kFilesPerPart = 4096;
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  // Example: 20000 files give 4 parts with 8 cores, 2 with 2 cores; under 8192 files give 1.
  return std::clamp<std::size_t>(count / kFilesPerPart, 1, std::min<std::size_t>(cores, 4));
}

}  // namespace mk
