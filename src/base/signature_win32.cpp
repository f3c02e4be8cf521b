/*
 * Verifies a P-256 / SHA-256 signature with Windows CNG. The 65-byte point is packed into an ECC
 * public key blob and imported, and the message is hashed with the project's Sha256.
 * BCryptVerifySignature checks the raw r||s against that digest. A refused import gives
 * kSigningKeyInvalid, and the verification status becomes true, false or an error that carries its
 * code.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstring>

#include <fmt/format.h>

#include "base/cng_win32.hpp"
#include "base/sha256.hpp"
#include "base/signature.hpp"

namespace mk {

namespace {

constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

Error statusError(std::string_view what, NTSTATUS status) {
  return Error::make(fmt::format("cannot check the release signature: {} (0x{:08x})", what,
                                 static_cast<std::uint32_t>(status)));
}

}  // namespace

Result<bool> verifyP256(const PublicKey& key, std::string_view message,
                        const RawSignature& signature) {
  if (ecdsaP256() == nullptr) return fail(statusError("no ECDSA P-256 provider", 0));
  // CNG's public key blob: the header, then X and Y without the leading 04.
  std::array<std::uint8_t, sizeof(BCRYPT_ECCKEY_BLOB) + 64> blob{};
  // The magic marks a P-256 public key, and 32 is the byte length of each coordinate, so X and Y
  // fill the 64 bytes after the header.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.data() + 1, 64);
  KeyHandle handle;
  if (BCryptImportKeyPair(ecdsaP256(), nullptr, BCRYPT_ECCPUBLIC_BLOB, handle.out(), blob.data(),
                          static_cast<ULONG>(blob.size()), 0) < 0) {
    return fail(Error::make(std::string(kSigningKeyInvalid)));
  }
  Sha256 sha;
  sha.update(message.data(), message.size());
  Digest digest = sha.finish();
  // CNG takes the signature as r||s, the form the file carries.
  RawSignature sig = signature;
  NTSTATUS status =
      BCryptVerifySignature(handle.get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                            sig.data(), static_cast<ULONG>(sig.size()), 0);
  // Non-negative statuses are success; kInvalidSignature is the one failure read as a signature
  // that does not hold.
  if (status >= 0) return true;
  if (status == kInvalidSignature) return false;
  return fail(statusError("verification failed", status));
}

}  // namespace mk
