/*
 * Picks the next release sequence. With no current signature it is 1; otherwise the current
 * signature must verify with this key, and its sequence plus one is used, with the maximum refused
 * so it never wraps.
 */
#include "release/signing.hpp"

#include <limits>

#include "base/signature.hpp"

namespace mk::release {

Result<std::uint64_t> nextSequence(const SigningKey& key, std::string_view currentManifest,
                                   std::string_view currentSignature) {
  if (currentSignature.empty()) return 1;
  auto current = checkSignature(key.publicKey(), currentManifest, currentSignature);
  if (!current) return fail(current.error().wrap("the current release"));
  if (current->sequence == std::numeric_limits<std::uint64_t>::max()) {
    return fail(Error::make("the release sequence cannot grow any further"));
  }
  return current->sequence + 1;
}

}  // namespace mk::release
