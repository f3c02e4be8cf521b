/*
 * Implements Sha256 on an OpenSSL EVP digest context owned by Impl. A context that cannot be set
 * up aborts the process instead of producing a digest.
 */
#include <openssl/evp.h>

#include <cstdlib>

#include "base/sha256.hpp"

namespace mk {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {
// A digest that cannot be set up means a broken libcrypto; nothing sensible can follow.
void mustInit(EVP_MD_CTX* ctx) {
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  mustInit(impl_->ctx);
}

Sha256::~Sha256() {
  // impl_ is null after a move, so only a live object frees its context.
  if (impl_) EVP_MD_CTX_free(impl_->ctx);
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (impl_) EVP_MD_CTX_free(impl_->ctx);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  // Reinitialising after each finish is what lets the same object hash a new message.
  mustInit(impl_->ctx);
  return out;
}

}  // namespace mk
