#include <windows.h>
#include <bcrypt.h>

#include <cstring>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/signature.hpp"

namespace mk {

namespace {

constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

// One provider for the process; CNG handles are safe to share between threads. Null when this
// Windows offers no ECDSA P-256.
BCRYPT_ALG_HANDLE algorithm() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return h;
  }();
  return alg;
}

class KeyHandle {
 public:
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (handle_ != nullptr) BCryptDestroyKey(handle_);
  }
  BCRYPT_KEY_HANDLE* out() { return &handle_; }
  BCRYPT_KEY_HANDLE get() const { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

Error statusError(std::string_view what, NTSTATUS status) {
  return Error::make(fmt::format("cannot check the release signature: {} (0x{:08x})", what,
                                 static_cast<std::uint32_t>(status)));
}

}  // namespace

Result<bool> verifyP256(const PublicKey& key, std::string_view message,
                        const RawSignature& signature) {
  if (algorithm() == nullptr) return fail(statusError("no ECDSA P-256 provider", 0));
  // CNG's public key blob: the header, then X and Y without the leading 04.
  std::array<std::uint8_t, sizeof(BCRYPT_ECCKEY_BLOB) + 64> blob{};
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.data() + 1, 64);
  KeyHandle handle;
  if (BCryptImportKeyPair(algorithm(), nullptr, BCRYPT_ECCPUBLIC_BLOB, handle.out(), blob.data(),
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
  if (status >= 0) return true;
  if (status == kInvalidSignature) return false;
  return fail(statusError("verification failed", status));
}

}  // namespace mk
