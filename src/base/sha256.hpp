// Streaming SHA-256 on the platform's library (OpenSSL EVP on Linux, CNG on Windows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mk {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed since construction or the last finish; the state is then
  // ready for a new message.
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 64 lower-case hexadecimal characters.
std::string toHex(const Digest& digest);
// The digest that toHex writes as hex; none for any other text, upper-case digits included.
std::optional<Digest> fromHex(std::string_view hex);
std::string sha256Hex(const void* data, std::size_t size);
inline std::string sha256Hex(std::string_view s) { return sha256Hex(s.data(), s.size()); }

}  // namespace mk
