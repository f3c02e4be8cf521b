// The one case rule of the launcher and the release tool: code points that the Unicode simple
// case mappings tie together (lower, upper and title case, and the simple folding) share one
// key. The table is generated from the Unicode data by scripts/gen-case-table.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text.hpp"

namespace mk {

namespace {

struct FoldRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;  // key = code point + delta
  std::uint8_t step;   // 1: every code point in [first, last]; 2: every other one
};

constexpr FoldRun kFoldRuns[] = {
#include "base/case_fold_table.inc"
};

}  // namespace

char32_t foldRune(char32_t r) {
  const FoldRun* run = std::lower_bound(std::begin(kFoldRuns), std::end(kFoldRuns), r,
                                        [](const FoldRun& f, char32_t c) { return f.last < c; });
  if (run == std::end(kFoldRuns) || r < run->first || (r - run->first) % run->step != 0) return r;
  return static_cast<char32_t>(static_cast<std::int32_t>(r) + run->delta);
}

}  // namespace mk
