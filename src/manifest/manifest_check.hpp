// Validation of a manifest's files one at a time, for a decoder that hands each file over while
// its bytes are still in the cache: a large release's records lie scattered over the heap, and
// a second walk through them costs a cache miss per string.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "manifest/manifest.hpp"

namespace mk::manifest {

// Gives the verdict of Manifest::check(), which runs through it.
class FileChecker {
 public:
  // Each file of the manifest, in list order.
  void add(const File& f);
  // The verdict on m, whose files are the ones added, in the same order.
  Error finish(const Manifest& m);

 private:
  // The case-folded paths end to end, and where each ends in it.
  std::string folded_;
  std::vector<std::size_t> ends_;
  // The first file that fails a check of its own; the ones after it need none.
  std::size_t firstBad_ = static_cast<std::size_t>(-1);
};

}  // namespace mk::manifest
