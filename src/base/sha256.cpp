/*
 * Converts digests to and from lower-case hex, and hashes one buffer in a single call.
 */
#include "base/sha256.hpp"

#include "base/text.hpp"

namespace mk {

std::string toHex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High nibble first, so byte 0xab becomes "ab".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::optional<Digest> fromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  // Lower case only: the one text toHex writes.
  auto digit = [](char c) { return c >= 'A' && c <= 'F' ? -1 : hexValue(c); };
  Digest out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // digit is negative for A-F and for anything hexValue rejects, so "AB…" or "g0…" fail.
    int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string sha256Hex(const void* data, std::size_t size) {
  Sha256 h;
  h.update(data, size);
  return toHex(h.finish());
}

}  // namespace mk
