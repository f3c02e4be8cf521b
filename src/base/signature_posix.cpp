/*
 * Verifies a P-256 / SHA-256 signature with OpenSSL. The 65-byte point is imported as an EC public
 * key from parameters, and the raw r||s signature is rewritten as DER. EVP_DigestVerify then
 * hashes the message and checks it. Owned OpenSSL objects sit in unique_ptrs whose deleter calls
 * the matching free function, and each early return that follows an OpenSSL failure empties the
 * per-thread error queue first.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "base/signature.hpp"

namespace mk {

namespace {

// A stateless deleter that calls the free function given as the template argument, so each alias
// below frees its object on every return path.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// OpenSSL keeps failures in a per-thread queue; a refused key or signature is an answer here,
// not something for a later caller to find.
template <class T>
T clearErrors(T value) {
  ERR_clear_error();
  return value;
}

// An empty pointer when OpenSSL refuses the group or the point; verifyP256 reports that as
// kSigningKeyInvalid.
PkeyPtr importPoint(const PublicKey& key) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  char group[] = "prime256v1";
  PublicKey point = key;  // the parameter wants a mutable buffer
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return clearErrors(PkeyPtr());
  }
  return PkeyPtr(pkey);
}

// OpenSSL verifies the DER form; the raw r||s is rewritten into it.
std::string toDer(const RawSignature& raw) {
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  // Until ECDSA_SIG_set0 succeeds, sig does not own r and s, so they are freed here; after it,
  // freeing sig frees them. An empty string means failure, since a DER encoding is never empty.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // The first call only measures the encoding; the second writes it and advances out.
  int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return {};
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != size) return {};
  return der;
}

}  // namespace

Result<bool> verifyP256(const PublicKey& key, std::string_view message,
                        const RawSignature& signature) {
  PkeyPtr pkey = importPoint(key);
  if (!pkey) return fail(Error::make(std::string(kSigningKeyInvalid)));
  std::string der = toDer(signature);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (der.empty() || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
    return clearErrors(fail(Error::make("cannot check the release signature")));
  }
  int rc =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A negative result is an error; 1 is a holding signature and any other value a signature that
  // does not hold.
  if (rc < 0) return clearErrors(fail(Error::make("cannot check the release signature")));
  return clearErrors(Result<bool>(rc == 1));
}

}  // namespace mk
