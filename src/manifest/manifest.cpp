// Validation of a decoded manifest and the choice of new release notes.
#include "manifest/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "base/text.hpp"
#include "manifest/chunks.hpp"
#include "manifest/manifest_check.hpp"

namespace mk::manifest {

namespace {

// Windows refuses a name longer than this, counted in UTF-16 code units.
constexpr std::size_t kMaxNameUnits = 255;
// The launcher does not opt in to long paths, so Windows stops at 259 UTF-16 units for a whole
// path and at 247 for a folder. The launcher's own folder is not known here: a manifest path of
// at most 160 units leaves more than 80 for "<launcher folder>\Game\" and for the ".part" of a
// download, which a folder such as "C:\Users\<name>\AppData\Local\Programs\<game>" fits.
constexpr std::size_t kMaxPathUnits = 160;

// False for the characters Windows does not allow in a name, besides "\", ":" and "/" that
// safePath refuses.
constexpr bool isNameChar(char c) {
  switch (c) {
    case '<':
    case '>':
    case '"':
    case '|':
    case '?':
    case '*':
      return false;
    default:
      return true;
  }
}

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool equalAsciiFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

// Windows opens a device for these names in any folder, whatever follows the first dot and with
// spaces before that dot ignored: "con", "Com1.txt" and "nul .tar.gz" are all devices.
bool isDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::string_view kDevices[] = {"con", "prn", "aux", "nul"};
  for (std::string_view device : kDevices) {
    if (equalAsciiFold(base, device)) return true;
  }
  if (base.size() < 4) return false;
  std::string_view head = base.substr(0, 3);
  if (!equalAsciiFold(head, "com") && !equalAsciiFold(head, "lpt")) return false;
  std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // The superscript digits one, two and three count as well.
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

// The bytes for which windowsProblem decodes and tests a character: controls, the characters
// isNameChar refuses, and every byte of a multi-byte sequence.
constexpr auto kCloserLook = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    t[c] = c < 0x20 || c >= 0x7F || !isNameChar(static_cast<char>(c));
  }
  return t;
}();

// Why Windows could not create the path p, which passed safePath, inside the game folder; empty
// when it can. Phrased to follow the path in a message.
std::string windowsProblem(std::string_view p) {
  std::size_t units = 0;
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = std::min(p.find('/', start), p.size());
    std::string_view name = p.substr(start, end - start);
    // Plain ASCII, one unit a byte, up to the first byte that needs a closer look.
    std::size_t nameUnits = 0;
    while (nameUnits < name.size() && !kCloserLook[static_cast<unsigned char>(name[nameUnits])]) {
      ++nameUnits;
    }
    for (std::size_t i = nameUnits; i < name.size();) {
      auto [r, len] = static_cast<unsigned char>(name[i]) < 0x80
                          ? std::pair<char32_t, std::size_t>(name[i], 1)
                          : decodeRune(name, i);
      if (len == 0) return "is not valid UTF-8";
      if (isControl(r)) return "has a control character";
      if (!isNameChar(name[i])) {
        return fmt::format("has {}, a character Windows does not allow in names",
                           quote(name.substr(i, 1)));
      }
      nameUnits += r >= 0x10000 ? 2 : 1;
      i += len;
    }
    if (nameUnits > kMaxNameUnits) {
      return fmt::format("has a name longer than {} UTF-16 units", kMaxNameUnits);
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
      return fmt::format("has the name {}, which ends in a dot or a space", quote(name));
    }
    if (isDeviceName(name)) {
      return fmt::format("has the name {}, which Windows keeps for a device", quote(name));
    }
    units += nameUnits + (end < p.size() ? 1 : 0);
    start = end + 1;
  }
  if (units > kMaxPathUnits) return fmt::format("is longer than {} UTF-16 units", kMaxPathUnits);
  return {};
}

// Every digest of a large release passes here: the loop has no early exit, so the compiler
// tests many characters a step.
bool isHex(std::string_view s, bool lowerOnly) {
  const auto upperToo = static_cast<unsigned char>(lowerOnly ? 0 : 1);
  unsigned char ok = 1;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    auto digit = static_cast<unsigned char>(static_cast<unsigned char>(c - '0') < 10);
    auto lower = static_cast<unsigned char>(static_cast<unsigned char>(c - 'a') < 6);
    auto upper = static_cast<unsigned char>(static_cast<unsigned char>(c - 'A') < 6);
    ok &= digit | lower | (upper & upperToo);
  }
  return ok != 0;
}

// Two entries of files that Windows cannot hold side by side, reported when a walk in list order
// reaches the later one (at); with is the earlier one.
struct Clash {
  std::size_t at = std::numeric_limits<std::size_t>::max();
  std::size_t with = 0;
  bool fileAndFolder = false;
  std::size_t file = 0;    // fileAndFolder: the entry that is also a folder
  std::size_t inside = 0;  // fileAndFolder: an entry inside that folder
  // One entry is the name the launcher downloads the other into: with is the file, at its part.
  bool downloadName = false;
};

constexpr std::string_view kPart = ".part";

// Whether any two of the case-folded paths may clash: two equal, one the folder of another, or
// one the other's download name. Hashing answers the common case, no clash, in linear time; a
// yes goes to the walk in sorted order, which finds the clash to report.
// The case-folded paths end to end in one buffer, each found from where it ends: one number a
// file, where a view each would double the index of a large release during its parse.
class FoldedPaths {
 public:
  FoldedPaths(const std::string& text, const std::vector<std::size_t>& ends)
      : text_(text), ends_(ends) {}
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    std::size_t at = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(at, ends_[i] - at);
  }

 private:
  const std::string& text_;
  const std::vector<std::size_t>& ends_;
};

bool mayClash(const FoldedPaths& keys) {
  constexpr auto kFree = std::numeric_limits<std::uint32_t>::max();
  if (keys.size() >= kFree) return true;
  // At most half full, so a probe ends soon.
  std::vector<std::uint32_t> slots(std::bit_ceil(2 * keys.size() + 1), kFree);
  const std::size_t mask = slots.size() - 1;
  std::hash<std::string_view> hash;
  // The slot of key, or the free slot where it would go.
  auto slotOf = [&](std::string_view key) -> std::uint32_t& {
    for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      if (slots[s] == kFree || keys[slots[s]] == key) return slots[s];
    }
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint32_t& slot = slotOf(keys[i]);
    if (slot != kFree) return true;
    slot = static_cast<std::uint32_t>(i);
  }
  auto known = [&](std::string_view key) { return slotOf(key) != kFree; };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string_view key = keys[i];
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos;
         slash = key.find('/', slash + 1)) {
      if (known(key.substr(0, slash))) return true;
    }
    if (key.size() > kPart.size() && key.ends_with(kPart) &&
        known(key.substr(0, key.size() - kPart.size()))) {
      return true;
    }
  }
  return false;
}

// The clash that a walk through files in list order meets first: two paths that are one name
// to Windows (equal, or equal but for letter case), or one path that is the folder of another
// ("a" beside "a/b"). Sorting by the case-folded path keeps the cost at n log n and the memory at
// one folded copy of the paths, whatever the manifest holds.
// The folded paths lie end to end in one buffer (one allocation, not one per file); ends says
// where each ends.
Clash firstClash(std::string& folded, const std::vector<std::size_t>& ends) {
  const FoldedPaths keys(folded, ends);
  // The walk puts the byte 0x01 in place of "/": a path that holds it goes there as it is.
  if (folded.find('\x01') == std::string::npos && !mayClash(keys)) return {};
  // "/" becomes the lowest byte, so the paths inside a folder sort right after the folder's own
  // name, before any sibling such as "a-b" or "a.b". Paths that hold a control character are
  // refused on their own before any clash is reported.
  std::replace(folded.begin(), folded.end(), '/', '\x01');
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable: equal keys keep list order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  Clash first;
  auto consider = [&](const Clash& c) {
    if (c.at < first.at || (c.at == first.at && c.with < first.with)) first = c;
  };
  // The paths that sort inside a folder form one run after it. Each open entry on the stack is a
  // folder of the current path; below records the earliest entry seen inside it.
  struct Open {
    std::size_t index;
    std::size_t below = std::numeric_limits<std::size_t>::max();
  };
  std::vector<Open> open;
  auto close = [&]() {
    Open done = open.back();
    open.pop_back();
    if (done.below != std::numeric_limits<std::size_t>::max()) {
      Clash c{std::max(done.index, done.below), std::min(done.index, done.below), true, done.index,
              done.below};
      consider(c);
    }
    if (!open.empty()) {
      open.back().below = std::min({open.back().below, done.below, done.index});
    }
  };
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::size_t i = order[k];
    // Equal keys sort together, in list order: only the first of them takes part below.
    if (k > 0 && keys[order[k - 1]] == keys[i]) {
      if (k == 1 || keys[order[k - 2]] != keys[i]) consider(Clash{i, order[k - 1]});
      continue;
    }
    while (!open.empty()) {
      std::string_view folder = keys[open.back().index];
      if (keys[i].size() > folder.size() && keys[i].starts_with(folder) &&
          keys[i][folder.size()] == '\x01') {
        break;
      }
      close();
    }
    open.push_back(Open{i});
  }
  while (!open.empty()) close();

  // "<path>.part" is where the launcher downloads path: a release cannot hold both.
  std::unordered_map<std::string_view, std::size_t> firstOf;
  firstOf.reserve(keys.size());
  for (std::size_t k = 0; k < order.size(); ++k) firstOf.try_emplace(keys[order[k]], order[k]);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string_view key = keys[i];
    if (key.size() <= kPart.size() || !key.ends_with(kPart)) continue;
    auto base = firstOf.find(key.substr(0, key.size() - kPart.size()));
    if (base == firstOf.end()) continue;
    Clash c{std::max(i, base->second), std::min(i, base->second)};
    c.downloadName = true;
    c.file = base->second;
    c.inside = i;
    consider(c);
  }
  return first;
}

Error clashError(const std::vector<File>& files, const Clash& c) {
  if (c.downloadName) {
    return Error::make(fmt::format("path {} in manifest is the name {} is downloaded to",
                                   quote(files[c.inside].path), quote(files[c.file].path)));
  }
  if (c.fileAndFolder) {
    return Error::make(fmt::format("path {} in manifest is a file and also the folder of {}",
                                   quote(files[c.file].path), quote(files[c.inside].path)));
  }
  const std::string& a = files[c.with].path;
  const std::string& b = files[c.at].path;
  if (a == b) return Error::make("duplicate path in manifest: " + quote(a));
  return Error::make(
      fmt::format("paths {} and {} in manifest differ only in letter case", quote(a), quote(b)));
}

}  // namespace

bool safePath(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  if (p.find('\\') != std::string_view::npos || p.find(':') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    std::string_view part =
        p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Error File::checkChunks() const {
  if (chunks.empty()) return {};
  std::int64_t sum = 0;
  for (const Chunk& c : chunks) {
    // A sum past the largest size can never describe this file; refusing it here keeps every
    // later offset computation within range.
    if (c.sha256.size() != 64 || c.size <= 0 ||
        c.size > std::numeric_limits<std::int64_t>::max() - sum) {
      return Error::make(fmt::format("bad chunk in {}", path));
    }
    sum += c.size;
  }
  if (sum != size) {
    return Error::make(fmt::format("chunks of {} add up to {}, not {}", path, sum, size));
  }
  // The digest names the chunk's object on the server, and only the chunker's own cuts can be
  // found again in the installed copy: anything else is not a list this launcher can use.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    if (!isHex(c.sha256, true)) {
      return Error::make(fmt::format(
          "chunks[{}] of {} has a hash that is not lower-case hexadecimal", i, quote(path)));
    }
    if (c.size > kMaxChunk) {
      return Error::make(
          fmt::format("chunks[{}] of {} is {} bytes, more than the chunker's maximum of {}", i,
                      quote(path), c.size, kMaxChunk));
    }
    if (c.size < kMinChunk && i + 1 < chunks.size()) {
      return Error::make(fmt::format(
          "chunks[{}] of {} is {} bytes, less than the chunker's minimum of {}, and not the last",
          i, quote(path), c.size, kMinChunk));
    }
    // The base goes into the delta's URL and is looked up among lower-case digests; a delta
    // larger than its chunk is never worth fetching, and its size goes into plans and totals.
    for (std::size_t k = 0; k < c.deltas.size(); ++k) {
      const Delta& d = c.deltas[k];
      if (d.base.size() != 64 || !isHex(d.base, true)) {
        return Error::make(
            fmt::format("chunks[{}].deltas[{}] of {} has a base that is not 64 lower-case "
                        "hexadecimal digits",
                        i, k, quote(path)));
      }
      if (d.size <= 0 || d.size > c.size) {
        return Error::make(
            fmt::format("chunks[{}].deltas[{}] of {} is {} bytes, not between 1 and the chunk's {}",
                        i, k, quote(path), d.size, c.size));
      }
    }
  }
  return {};
}

std::string deltaObjectName(std::string_view chunk, std::string_view base) {
  return fmt::format("{}.from-{}", chunk, base);
}

namespace {

// The bytes of a plain path: printable ASCII but for the characters safePath and isNameChar
// refuse.
constexpr auto kPlainPathByte = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0x20; c < 0x7F; ++c) {
    t[c] = c != '\\' && c != ':' && isNameChar(static_cast<char>(c));
  }
  return t;
}();

// True for a path that passes both safePath and windowsProblem, checked in one pass over bytes
// that are all plain; false means only that the two must look (the common path of a release is
// plain). Each name is non-empty, ends in neither a dot nor a space (so it is neither "." nor
// ".."), and does not begin as a device name may.
bool plainSafePath(std::string_view p) {
  if (p.empty() || p.size() > kMaxPathUnits || p.front() == '/') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') {
      if (!kPlainPathByte[static_cast<unsigned char>(p[i])]) return false;
      continue;
    }
    if (i == start || p[i - 1] == '.' || p[i - 1] == ' ') return false;
    if (i - start >= 3) {
      std::string_view head = p.substr(start, 3);
      static constexpr std::string_view kDeviceHeads[] = {"con", "prn", "aux", "nul", "com", "lpt"};
      for (std::string_view device : kDeviceHeads) {
        if (equalAsciiFold(head, device)) return false;
      }
    }
    start = i + 1;
  }
  return true;
}

// The checks of a file on its own, in the order they are reported.
Error checkFile(const File& f) {
  if (!plainSafePath(f.path)) {
    if (!safePath(f.path)) return Error::make("unsafe path in manifest: " + quote(f.path));
    if (std::string why = windowsProblem(f.path); !why.empty()) {
      return Error::make(fmt::format("path {} in manifest {}", quote(f.path), why));
    }
  }
  if (f.sha256.size() != 64) return Error::make(fmt::format("bad hash for {}", f.path));
  // The digest goes into the object's URL and is compared with lower-case digests.
  if (!isHex(f.sha256, true)) {
    return Error::make(
        fmt::format("hash of {} in manifest is not lower-case hexadecimal", quote(f.path)));
  }
  return f.checkChunks();
}

}  // namespace

void FileChecker::add(const File& f) {
  if (firstBad_ == static_cast<std::size_t>(-1) && checkFile(f)) firstBad_ = ends_.size();
  appendFoldCase(folded_, f.path);
  ends_.push_back(folded_.size());
}

Error FileChecker::finish(const Manifest& m) {
  // Walking the files in list order, each file's own checks come before a clash it ends.
  Clash clash = firstClash(folded_, ends_);
  if (firstBad_ < m.files.size() && firstBad_ <= clash.at) return checkFile(m.files[firstBad_]);
  if (clash.at < m.files.size()) return clashError(m.files, clash);
  if (!safePath(m.exe)) return Error::make("unsafe exe path: " + quote(m.exe));
  if (std::string why = windowsProblem(m.exe); !why.empty()) {
    return Error::make(fmt::format("exe path {} {}", quote(m.exe), why));
  }
  // An upper-case digest only never matches the running launcher; one that is not hexadecimal
  // would go into the object's URL.
  if (m.launcher && (m.launcher->sha256.size() != 64 || !isHex(m.launcher->sha256, false))) {
    return Error::make("launcher hash in manifest is not 64 hexadecimal digits");
  }
  return {};
}

Error Manifest::check() const {
  FileChecker checker;
  for (const File& f : files) checker.add(f);
  return checker.finish(*this);
}

std::vector<Release> Manifest::notesSince(std::string_view seen) const {
  std::vector<Release> out;
  if (seen == version) return out;
  if (!notes.empty()) out.push_back(Release{version, date, notes});
  // Without a seen version this is a fresh folder: only the current release is news.
  if (seen.empty()) return out;
  for (const Release& r : history) {
    if (r.version == seen) break;
    if (!r.notes.empty()) out.push_back(r);
  }
  return out;
}

}  // namespace mk::manifest
