// What the Windows code that signs and checks release signatures shares of CNG: the process's
// one ECDSA P-256 provider and an owned key handle.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <utility>

namespace mk {

// One provider for the process; CNG handles are safe to share between threads. Null when this
// Windows offers no ECDSA P-256.
inline BCRYPT_ALG_HANDLE ecdsaP256() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return h;
  }();
  return alg;
}

// A key handle, destroyed with its owner unless released.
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
  BCRYPT_KEY_HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

}  // namespace mk
