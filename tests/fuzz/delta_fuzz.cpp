// A delta from the network must never crash the launcher or write past the chunk it claims to
// rebuild, whatever its bytes: applyDelta either refuses it or yields exactly the chunk. The base
// is fixed; the first two bytes of the input choose the chunk's size (0 to 128 KiB), the rest is
// the delta. The seed is a real delta (zstd patch-from) of an edited copy of the base.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/sha256.hpp"
#include "engine/chunk_delta.hpp"

namespace {

// 64 KiB whose bytes repeat only every 251: easy for the seed's encoder to match against.
const std::vector<std::uint8_t>& base() {
  static const std::vector<std::uint8_t> kBase = [] {
    std::vector<std::uint8_t> b(64 << 10);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 131) % 251);
    return b;
  }();
  return kBase;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t chunk = (std::size_t{data[0]} | std::size_t{data[1]} << 8) * 2;
  std::span<const std::uint8_t> delta(data + 2, size - 2);
  // Exactly the chunk's size: AddressSanitizer sees any byte written past it.
  std::vector<std::uint8_t> out(chunk);
  // The digest is the result's own only by chance; the frame checks and the decoder are what is
  // exercised, and the digest check must hold for whatever came out.
  std::string digest = mk::sha256Hex(out.data(), out.size());
  mk::Error err = mk::applyDelta(base(), delta, static_cast<std::int64_t>(chunk), digest, out);
  if (!err && mk::sha256Hex(out.data(), out.size()) != digest) std::abort();
  return 0;
}
