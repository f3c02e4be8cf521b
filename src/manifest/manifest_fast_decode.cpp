// A release of tens of thousands of files is mostly digests and paths: this decoder scans them
// sixteen bytes a step and copies each once, into its record, with no event stream, no document
// and no per-member dispatch through tables. Everything unusual (escapes, keys in other letter
// case, repeated keys, nulls, wrong types, numbers that are not small integers, syntax errors)
// is left to the event-stream decoder, which alone words the errors.
#include "manifest/manifest_fast_decode.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.hpp"

namespace mk::manifest {

namespace {

// Nesting of an ignored member's value that the quick road follows; deeper ones go the long way.
constexpr int kMaxSkipDepth = 16;
// File records decoded before the list's room is guessed from their length.
constexpr std::size_t kSampleFiles = 256;
// Files between two reports of how far the decoder has read: a few hundred kilobytes of text.
constexpr std::size_t kPassedEvery = 2048;
// The shortest text of a file record, {"path":"a"}: no guess makes room for more records than
// the rest of the text can hold.
constexpr std::size_t kMinFileText = 12;

// True for the bytes that end the plain part of a string: the quote, a backslash, a control
// character.
constexpr bool endsPlain(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The first byte from p on that endsPlain, or end.
const char* findStringEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte of at most 0x1F saturates to zero.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_subs_epu8(v, lastControl), zero));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (bits != 0) return p + std::countr_zero(bits);
    p += 16;
  }
#endif
  while (p != end && !endsPlain(static_cast<unsigned char>(*p))) ++p;
  return p;
}

template <std::size_t N>
using Keys = std::array<std::string_view, N>;

constexpr Keys<8> kManifestKeys = {"version", "exe",   "args",    "launcher",
                                   "date",    "notes", "history", "files"};
constexpr Keys<2> kLauncherKeys = {"size", "sha256"};
constexpr Keys<3> kReleaseKeys = {"version", "date", "notes"};
constexpr Keys<4> kFileKeys = {"path", "size", "sha256", "chunks"};
constexpr Keys<3> kChunkKeys = {"size", "sha256", "deltas"};
constexpr Keys<2> kDeltaKeys = {"base", "size"};

// Answers of keyIndex besides a field's index.
constexpr int kUnknownKey = -1;
constexpr int kOtherCase = -2;

template <std::size_t N>
int keyIndex(const Keys<N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::string_view k : keys) {
    if (json::matchKey(key, k) != json::KeyMatch::None) return kOtherCase;
  }
  return kUnknownKey;
}

class QuickDecoder {
 public:
  QuickDecoder(std::string_view text, FileChecker& checker, const PassedBytes& passed)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        checker_(checker),
        passed_(passed) {}

  bool decode(Manifest& m) {
    space();
    if (!record(m)) return false;
    space();
    return p_ == end_;
  }

 private:
  // The loops work on a local copy of p_: a store through a char pointer could change p_, so the
  // compiler would write it back on every byte.
  void space() {
    const char* p = p_;
    while (p != end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    p_ = p;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string without escapes, at its opening quote.
  bool plainString(std::string_view& out) {
    if (!take('"')) return false;
    const char* q = findStringEnd(p_, end_);
    if (q == end_ || *q != '"') return false;
    out = {p_, static_cast<std::size_t>(q - p_)};
    p_ = q + 1;
    return true;
  }

  // Into a std::string or a DigestText, copied once from the text.
  template <class Text>
  bool string(Text& out) {
    std::string_view s;
    if (!plainString(s)) return false;
    out.assign(s.data(), s.size());
    return true;
  }

  // An integer without fraction or exponent, of at most 18 digits so that it fits.
  bool integer(std::int64_t& out) {
    bool negative = take('-');
    const char* digits = p_;
    const char* p = p_;
    std::uint64_t v = 0;
    while (p != end_ && static_cast<unsigned char>(*p - '0') < 10) {
      v = v * 10 + static_cast<unsigned char>(*p - '0');
      ++p;
      if (p - digits > 18) return false;
    }
    p_ = p;
    auto n = p - digits;
    if (n == 0 || (n > 1 && *digits == '0')) return false;
    if (p != end_ && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // An object with the given keys: value(i) reads the value of keys[i]; other members are
  // skipped.
  template <std::size_t N, class Value>
  bool object(const Keys<N>& keys, Value&& value) {
    if (!take('{')) return false;
    space();
    if (take('}')) return true;
    unsigned seen = 0;
    for (;;) {
      std::string_view key;
      if (!plainString(key)) return false;
      space();
      if (!take(':')) return false;
      space();
      int i = keyIndex(keys, key);
      if (i >= 0) {
        // A repeated key replaces the earlier value: the long way handles that.
        if ((seen & (1U << i)) != 0) return false;
        seen |= 1U << i;
        if (!value(i)) return false;
      } else if (i == kOtherCase || !skip(0)) {
        return false;
      }
      space();
      if (take(',')) {
        space();
        continue;
      }
      return take('}');
    }
  }

  // A list of the manifest's own: element() reads one entry. Counts entries as the long way does,
  // which alone reports too many.
  template <class Element>
  bool list(Element&& element) {
    if (!take('[')) return false;
    space();
    if (take(']')) return true;
    for (;;) {
      if (++entries_ > kMaxListEntries) return false;
      if (!element()) return false;
      space();
      if (take(',')) {
        space();
        continue;
      }
      return take(']');
    }
  }

  bool strings(std::vector<std::string>& out) {
    return list([&] { return string(out.emplace_back()); });
  }

  // The value of an ignored member.
  bool skip(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view s;
        return plainString(s);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '[':
      case '{': {
        if (depth >= kMaxSkipDepth) return false;
        bool isObject = *p_++ == '{';
        char close = isObject ? '}' : ']';
        space();
        if (take(close)) return true;
        for (;;) {
          if (isObject) {
            std::string_view key;
            if (!plainString(key)) return false;
            space();
            if (!take(':')) return false;
            space();
          }
          if (!skip(depth + 1)) return false;
          space();
          if (take(',')) {
            space();
            continue;
          }
          return take(close);
        }
      }
      default: {
        std::int64_t ignored = 0;
        return integer(ignored);
      }
    }
  }

  bool record(Manifest& m) {
    return object(kManifestKeys, [&](int i) {
      switch (i) {
        case 0:
          return string(m.version);
        case 1:
          return string(m.exe);
        case 2:
          return strings(m.args);
        case 3:
          return record(m.launcher.emplace());
        case 4:
          return string(m.date);
        case 5:
          return strings(m.notes);
        case 6:
          return list([&] { return record(m.history.emplace_back()); });
        default: {
          const char* first = p_;
          return list([&] {
            if (m.files.size() == kSampleFiles) reserveFiles(m.files, first);
            File& f = m.files.emplace_back();
            if (!record(f)) return false;
            checker_.add(f);
            if (passed_ && m.files.size() % kPassedEvery == 0) {
              passed_(static_cast<std::size_t>(p_ - begin_));
            }
            return true;
          });
        }
      }
    });
  }

  // The first records tell how many the rest of the text holds, about: the list is then grown
  // once instead of doubling through a large release, whose last doubling would hold the old
  // records and twice their room at once. A wrong guess costs one doubling more, as before.
  void reserveFiles(std::vector<File>& files, const char* first) {
    const auto sampled = static_cast<std::size_t>(p_ - first);
    const auto rest = static_cast<std::size_t>(end_ - p_);
    std::size_t guess = files.size() + rest / (sampled / files.size() + 1) * 9 / 8;
    files.reserve(std::min(guess, files.size() + rest / kMinFileText));
  }

  bool record(Launcher& l) {
    return object(kLauncherKeys,
                  [&](int i) { return i == 0 ? integer(l.size) : string(l.sha256); });
  }

  bool record(Release& r) {
    return object(kReleaseKeys, [&](int i) {
      switch (i) {
        case 0:
          return string(r.version);
        case 1:
          return string(r.date);
        default:
          return strings(r.notes);
      }
    });
  }

  bool record(File& f) {
    return object(kFileKeys, [&](int i) {
      switch (i) {
        case 0:
          return string(f.path);
        case 1:
          return integer(f.size);
        case 2:
          return string(f.sha256);
        default: {
          // Gathered in a list that is kept from file to file, then moved into one allocation of
          // the exact size: no growth steps per file, and no spare capacity kept.
          chunks_.clear();
          if (!list([&] { return record(chunks_.emplace_back()); })) return false;
          f.chunks.assign(std::make_move_iterator(chunks_.begin()),
                          std::make_move_iterator(chunks_.end()));
          return true;
        }
      }
    });
  }

  bool record(Chunk& c) {
    return object(kChunkKeys, [&](int i) {
      switch (i) {
        case 0:
          return integer(c.size);
        case 1:
          return string(c.sha256);
        default:
          return list([&] { return record(c.deltas.emplace_back()); });
      }
    });
  }

  bool record(Delta& d) {
    return object(kDeltaKeys, [&](int i) { return i == 0 ? string(d.base) : integer(d.size); });
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  FileChecker& checker_;
  const PassedBytes& passed_;
  std::size_t entries_ = 0;
  std::vector<Chunk> chunks_;
};

}  // namespace

bool decodeCommonForm(std::string_view text, Manifest& m, FileChecker& checker,
                      const PassedBytes& passed) {
  return QuickDecoder(text, checker, passed).decode(m);
}

}  // namespace mk::manifest
