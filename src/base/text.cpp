/*
 * UTF-8 helpers built on one decoder. decodeRune reads a single code point or reports invalid
 * bytes with length 0. quote, terminalSafe, toValidUtf8 and appendFoldCase walk a string with it,
 * advancing by the decoded length, or by one byte where it reports 0. printable decides which code
 * points reach output unchanged, and terminalSafe reuses quote on a single code point to get its
 * escape.
 */
#include "base/text.hpp"

#include <fmt/format.h>

namespace mk {

// i must be below s.size(). The lead byte gives the length, 0 for a continuation byte or 0xF8 and
// above. Its top len+1 bits are masked off, and each continuation byte adds six bits: C3 A9 gives
// 0x03, then (0x03 << 6) | 0x29 = 0xE9.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  if (len == 1) return {c, 1};
  char32_t r = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // The smallest code point each length may carry: C0 80 decodes to 0, below 0x80, and is refused
  // as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

namespace {

bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Catches U+xFFFE and U+xFFFF in every plane; for example, 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    // A byte that starts no valid sequence is escaped alone, and the walk resumes at the next
    // byte.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string terminalSafe(std::string_view s) {
  // Embedding and isolate controls reorder what follows them; shown, they can hide nothing.
  auto reorders = [](char32_t r) {
    return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    // printable lets these through, so without this test they would be copied raw.
    if (reorders(r)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else if (printable(r)) {
      out.append(s.substr(i, len));
    } else {
      // For a line feed, quote returns a quote, backslash, n and quote; only the inner two are
      // kept. Quotes and backslashes themselves stay unescaped here.
      std::string escaped = quote(s.substr(i, len));  // the rune's escape between two quotes
      out.append(escaped, 1, escaped.size() - 2);
    }
    i += len;
  }
  return out;
}

std::string human(std::int64_t n) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  if (n >= kGiB)
    return fmt::format("{:.2f} GB", static_cast<double>(n) / static_cast<double>(kGiB));
  // Below 1 MiB the count is whole KiB rounded toward zero: 1536 gives "1 KB", while 1572864 gives
  // "1.5 MB".
  if (n < kMiB) return fmt::format("{} KB", n / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / static_cast<double>(kMiB));
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  // e is the last kept character, so the length is e - b + 1: "  ab " gives b 2, e 3 and "ab".
  return s.substr(b, e - b + 1);
}

namespace {
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}
}  // namespace

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

void appendFoldCase(std::string& out, std::string_view s) {
  // Most names are ASCII throughout: those are copied and folded in one pass.
  std::size_t from = out.size();
  // The output is grown by the whole input so the ASCII prefix can be written through a raw
  // pointer, then cut back to what was written.
  out.resize(from + s.size());
  char* to = out.data() + from;
  std::size_t ascii = 0;
  for (; ascii < s.size(); ++ascii) {
    auto c = static_cast<unsigned char>(s[ascii]);
    if (c >= 0x80) break;
    // c - 'A' is an int; cast to unsigned, a character below 'A' wraps to a large value, so one
    // comparison tests 'A' to 'Z'.
    to[ascii] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26U ? c + ('a' - 'A') : c);
  }
  out.resize(from + ascii);
  for (std::size_t i = ascii; i < s.size();) {
    if (auto c = static_cast<unsigned char>(s[i]); c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    auto [r, len] = decodeRune(s, i);
    if (len == 0) {
      out += s[i++];
      continue;
    }
    appendRune(out, foldRune(r));
    i += len;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string foldCase(std::string_view s) {
  std::string out;
  appendFoldCase(out, s);
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace mk
