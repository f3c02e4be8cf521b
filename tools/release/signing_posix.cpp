#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/signature.hpp"
#include "platform/file.hpp"
#include "release/signing.hpp"
#include "release/store.hpp"

namespace mk::release {

namespace fs = std::filesystem;

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;

// Key material in memory is wiped before it is freed.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// An OpenSSL failure as an error, with the library's reason when it gave one; the thread's
// error queue is left empty.
Error opensslError(std::string_view what) {
  std::string text(what);
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return Error::make(std::move(text));
}

Result<std::string> publicKeyOf(const EVP_PKEY* pkey) {
  PublicKey point{};
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &size) != 1 ||
      size != point.size() || point[0] != 0x04) {
    return fail(opensslError("cannot read the public key"));
  }
  return formatPublicKey(point);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Error keyExists(const fs::path& path) {
  return Error::make(pathText(path) + " exists; a signing key is never replaced");
}

// Moves tmp to target unless target exists in any form, a link included.
int renameNoReplace(const fs::path& tmp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link is made only where no name exists.
  if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// Writes data as a new file at target with exactly mode, through a temporary that is created
// fresh (a link planted at its name is not followed) and flushed before it takes the name.
Error placeNewFile(const fs::path& target, std::string_view data, mode_t mode) {
  fs::path tmp = temporaryBeside(target);
  Error err;
  {
    Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (out.fd < 0) return posixError("create " + pathText(tmp), errno);
    // The creation mode passes through the umask; the key's mode must not depend on it.
    if (::fchmod(out.fd, mode) != 0) err = posixError("chmod " + pathText(tmp), errno);
    if (int rc = err ? 0 : writeAll(out.fd, data); rc != 0) {
      err = posixError("write " + pathText(tmp), rc);
    }
    if (err.ok() && ::fsync(out.fd) != 0) err = posixError("flush " + pathText(tmp), errno);
    if (err.ok()) {
      int fd = out.fd;
      out.fd = -1;
      if (::close(fd) != 0) err = posixError("close " + pathText(tmp), errno);
    }
  }
  if (err.ok()) {
    if (int rc = renameNoReplace(tmp, target); rc == EEXIST) {
      err = keyExists(target);
    } else if (rc != 0) {
      err = posixError("rename " + pathText(tmp) + " to " + pathText(target), rc);
    }
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  Fd dir{::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

// PEM's default is to ask for a pass phrase on the terminal; a tool run by scripts must not.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

struct SigningKey::Impl {
  PkeyPtr pkey;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl, std::string publicKey)
    : impl_(std::move(impl)), publicKey_(std::move(publicKey)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

Result<std::string> generateSigningKey(const fs::path& path) {
  fs::path pubPath = path;
  pubPath += ".pub";
  for (const fs::path& p : {path, pubPath}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) {
      return fail(keyExists(p));
    }
  }

  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return fail(opensslError("cannot make a key pair"));
  auto publicKey = publicKeyOf(pkey.get());
  if (!publicKey) return fail(publicKey.error());
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(opensslError("cannot encode the private key"));
  }
  char* pem = nullptr;
  long pemSize = BIO_get_mem_data(bio.get(), &pem);
  SecretText privateText{std::string(pem, static_cast<std::size_t>(pemSize))};
  OPENSSL_cleanse(pem, static_cast<std::size_t>(pemSize));

  if (Error err = placeNewFile(path, privateText.text, 0600)) return fail(err);
  if (Error err = placeNewFile(pubPath, *publicKey + "\n", 0644)) {
    // A private key without its public half is of no use to anyone yet; take it back.
    ::unlink(path.c_str());
    return fail(err);
  }
  return publicKey;
}

Result<SigningKey> loadSigningKey(const fs::path& path) {
  auto read = readFile(path, 64 << 10);
  if (!read) return fail(read.error().wrap("signing key"));
  SecretText text{std::move(*read)};
  BioPtr bio(BIO_new_mem_buf(text.text.data(), static_cast<int>(text.text.size())));
  PkeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  char group[32] = {};
  if (!pkey || !EVP_PKEY_is_a(pkey.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     nullptr) != 1 ||
      std::string_view(group) != "prime256v1") {
    ERR_clear_error();
    return fail(Error::make("signing key " + pathText(path) +
                            " is not an unencrypted P-256 private key in PEM"));
  }
  auto publicKey = publicKeyOf(pkey.get());
  if (!publicKey) return fail(publicKey.error());
  auto impl = std::make_unique<SigningKey::Impl>();
  impl->pkey = std::move(pkey);
  return SigningKey(std::move(impl), std::move(*publicKey));
}

Result<std::string> signManifest(const SigningKey& key, std::string_view manifestBytes,
                                 std::uint64_t sequence) {
  std::string message = signedMessage(sequence, manifestBytes);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t derSize = 0;
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.impl_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &derSize,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return fail(opensslError("cannot sign the manifest"));
  }
  std::string der(derSize, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &derSize,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return fail(opensslError("cannot sign the manifest"));
  }

  // OpenSSL signs in DER and leaves s in either half; the file wants r||s with the low s.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize)));
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnPtr s(sig ? BN_dup(ECDSA_SIG_get0_s(sig.get())) : nullptr);
  BnPtr half(group ? BN_dup(EC_GROUP_get0_order(group.get())) : nullptr);
  if (!s || !half || BN_rshift1(half.get(), half.get()) != 1) {
    return fail(opensslError("cannot read the signature"));
  }
  if (BN_cmp(s.get(), half.get()) > 0 &&
      BN_sub(s.get(), EC_GROUP_get0_order(group.get()), s.get()) != 1) {
    return fail(opensslError("cannot read the signature"));
  }
  SignatureFile file;
  file.sequence = sequence;
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), file.signature.data(), 32) != 32 ||
      BN_bn2binpad(s.get(), file.signature.data() + 32, 32) != 32) {
    return fail(opensslError("cannot read the signature"));
  }
  std::string text = formatSignatureFile(file);
  if (auto check = checkSignature(key.publicKey(), manifestBytes, text); !check) {
    return fail(check.error().wrap("the new signature fails its check"));
  }
  return text;
}

}  // namespace mk::release
