/*
 * Turns a Range header into one ByteRange for an object of known size. number reads plain decimal
 * digits; parseRange trims the header, checks the unit without regard to case, rejects lists and
 * splits the set at its dash.
 */
#include "release/range.hpp"

#include <optional>

#include "base/text.hpp"

namespace mk::release {

namespace {

std::optional<std::int64_t> number(std::string_view s) {
  // At most 18 digits keeps n below 10^18, so it never overflows int64.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

ByteRange parseRange(std::string_view header, std::int64_t size) {
  std::string_view h = trimSpace(header);
  constexpr std::string_view kUnit = "bytes=";
  if (h.size() <= kUnit.size() || lowerAscii(h.substr(0, kUnit.size())) != kUnit) return {};
  std::string_view rangeSet = trimSpace(h.substr(kUnit.size()));
  if (rangeSet.find(',') != std::string_view::npos) return {};
  std::size_t dash = rangeSet.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first = trimSpace(rangeSet.substr(0, dash));
  std::string_view last = trimSpace(rangeSet.substr(dash + 1));
  if (first.empty()) {
    auto suffix = number(last);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {ByteRange::Unsatisfiable};
    // A suffix longer than the object takes all of it: bytes=-500 of a 100-byte object gives start
    // 0 and length 100.
    std::int64_t n = *suffix < size ? *suffix : size;
    return {ByteRange::Partial, size - n, n};
  }
  auto start = number(first);
  if (!start) return {};
  std::int64_t end = size - 1;
  if (!last.empty()) {
    auto e = number(last);
    if (!e || *e < *start) return {};
    if (*e < end) end = *e;
  }
  if (*start >= size) return {ByteRange::Unsatisfiable};
  return {ByteRange::Partial, *start, end - *start + 1};
}

}  // namespace mk::release
