/*
 * Implements Sha256 on CNG, with one process-wide SHA-256 provider and a reusable hash object per
 * instance. Any failure during setup aborts.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "base/sha256.hpp"

namespace mk {

namespace {
// One algorithm handle for the process; CNG handles are safe to share between threads.
BCRYPT_ALG_HANDLE algorithm() {
  // Built once, on first use, through the language's thread-safe static initialisation. A negative
  // status from CNG means failure.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                    BCRYPT_HASH_REUSABLE_FLAG) < 0) {
      std::abort();
    }
    return h;
  }();
  return alg;
}
}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (BCryptCreateHash(algorithm(), &impl_->hash, nullptr, 0, nullptr, 0,
                       BCRYPT_HASH_REUSABLE_FLAG) < 0) {
    std::abort();
  }
}

Sha256::~Sha256() {
  // A moved-from object has a null impl_ and holds nothing to destroy.
  if (impl_ && impl_->hash) BCryptDestroyHash(impl_->hash);
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (impl_ && impl_->hash) BCryptDestroyHash(impl_->hash);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void Sha256::update(const void* data, std::size_t size) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    // Large inputs are fed in pieces of at most 0x40000000 bytes, so each count fits the ULONG
    // parameter.
    ULONG n = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    BCryptHashData(impl_->hash, p, n, 0);
    p += n;
    size -= n;
  }
}

Digest Sha256::finish() {
  Digest out{};
  // A reusable hash object starts over after finishing.
  BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  return out;
}

}  // namespace mk
