/*
 * Encodes bytes as standard Base64 with "=" padding and decodes it back strictly. The encoder
 * packs every three input bytes into a 24-bit value and emits four six-bit indices into the
 * alphabet, padding a final one or two bytes. The decoder maps each character back through a
 * 256-entry table built at compile time from the same alphabet, and rejects anything the table
 * marks as -1.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace mk {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte starts at -1 and only the 64 alphabet characters get their index, so '=' stays -1 and
// is accepted only where the decoder checks for padding itself.
constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

Error illegalAt(std::size_t pos) {
  return Error::make(fmt::format("illegal base64 data at input byte {}", pos));
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte, e.g. 'M' (0x4D), gives v = 0x4D0000, indices 19 and 16, so "TQ==".
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // A short final group fails at the position just past the end of the input.
    if (text.size() - i < 4) return fail(illegalAt(i + (text.size() - i)));
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is looked for only in the last group; an '=' anywhere else reads as -1 and fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      std::int8_t d = kTable[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return fail(illegalAt(i + k));
      // The first character fills bits 18 to 23, so bits under padding stay zero here.
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
    }
    // Non-zero bits under the padding would give a second spelling of the same bytes.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
      return fail(illegalAt(i + 3 - pad));
    }
    // Pad 2 yields one byte, pad 1 two, no padding three.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace mk
