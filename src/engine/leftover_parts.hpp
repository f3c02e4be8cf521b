// The ".part" files an unfinished update run leaves behind: files it was fetching, fetched
// ahead, or verified without putting them in place yet. A run records the files it is about to
// download; the next run removes the .part files of those it does not download itself (up to
// date, or no longer in the release), so that they neither fill the disk nor meet a later
// release's different file of the same name.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "engine/plan.hpp"
#include "manifest/manifest.hpp"

namespace mk {

// record: the file beside the launcher that lists the files of a run under way.
class LeftoverParts {
 public:
  LeftoverParts(std::filesystem::path record, std::filesystem::path game)
      : record_(std::move(record)), game_(std::move(game)) {}

  // Removes the .part of every file an earlier unfinished run recorded that plan does not
  // download, unless that name is itself a file of m. A path that leads through a link is left
  // alone.
  void removeUnplanned(const manifest::Manifest& m, const RunPlan& plan) const;
  // Records plan's files before their downloads start; written like every state file, complete
  // or not at all.
  Error record(const RunPlan& plan) const;
  // The run finished: nothing of it is left over.
  Error clear() const;

 private:
  std::filesystem::path record_;
  std::filesystem::path game_;
};

}  // namespace mk
