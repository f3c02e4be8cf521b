/*
 * Encrypts and decrypts short secrets on POSIX with AES-256-GCM, under a random per-user key kept
 * in a file in the user's configuration folder. protect and unprotect both call loadOrCreateKey,
 * so whichever runs first on a machine may create that key. protect draws a fresh 12-byte nonce,
 * authenticates kProtectEntropy as additional data, and returns base64 of nonce, ciphertext and
 * tag. unprotect splits the same layout and lets the final GCM step verify the tag, so data sealed
 * under another key or entropy is rejected.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/base64.hpp"
#include "platform/file.hpp"
#include "platform/protect.hpp"

namespace mk {

namespace {

// 32 bytes is the AES-256 key length; the key file must hold exactly this many bytes.
constexpr std::size_t kKeySize = 32;
// 12 bytes is GCM's default IV length, so no IV length control is set before the nonce is passed
// to init.
constexpr std::size_t kNonceSize = 12;
// The full 16-byte GCM tag, stored after the ciphertext.
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// $XDG_CONFIG_HOME or ~/.config, then a folder of the launcher's own.
Result<std::filesystem::path> keyPath() {
  std::filesystem::path dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; a relative one such as "cfg", or an empty one, falls
  // back to HOME.
  if (xdg != nullptr && xdg[0] == '/') {
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
      return fail(Error::make("no home folder for the password key"));
    dir = std::filesystem::path(home) / ".config";
  }
  // For example, HOME=/home/a with no XDG_CONFIG_HOME gives
  // /home/a/.config/morvane-kelbrin-launcher/password.key.
  return dir / "morvane-kelbrin-launcher" / "password.key";
}

Result<std::string> readKey(const std::filesystem::path& path) {
  // Asking for at most one byte past the key size is enough for the check below to tell a longer
  // file from an exact one.
  auto key = readFile(path, kKeySize + 1);
  if (!key) return fail(key.error());
  if (key->size() != kKeySize) {
    return fail(Error::make("password key " + pathText(path) + " has the wrong size"));
  }
  return key;
}

// The user's key, made on first use. O_EXCL keeps two launchers from writing different keys:
// the loser reads the winner's.
Result<std::string> loadOrCreateKey() {
  auto path = keyPath();
  if (!path) return fail(path.error());
  // Only a missing file goes on to creation; a good key or any other error, such as a wrong size
  // or a denied read, is returned as is, so an existing key file is never overwritten.
  if (auto key = readKey(*path);
      key || key.error().code() != std::errc::no_such_file_or_directory) {
    return key;
  }
  std::filesystem::path dir = path->parent_path();
  std::error_code ec;
  // create_directories succeeds when the folder already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::system("create " + pathText(dir) + ": " + ec.message(), ec, true));
  ::chmod(dir.c_str(), 0700);

  // The key is drawn before the file is opened, so a failed RAND_bytes leaves no file behind.
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
    return fail(Error::make("cannot make a password key"));
  }
  // O_EXCL fails with EEXIST when another process made the file after the read above; mode 0600
  // limits the file to its owner.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return readKey(*path);
    return fail(posixError("create " + pathText(*path), errno));
  }
  ssize_t n = ::write(fd, key.data(), key.size());
  // errno is saved before close, which could change it.
  int werr = errno;
  ::close(fd);
  // A short write leaves errno unset, so it is reported as EIO. The partial file is removed so
  // that the next call creates a key rather than failing the size check each time.
  if (n != static_cast<ssize_t>(key.size())) {
    ::unlink(path->c_str());
    return fail(posixError("write " + pathText(*path), n < 0 ? werr : EIO));
  }
  return key;
}

// OpenSSL takes unsigned char pointers; these view the same bytes without copying.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> protect(std::string_view plain) {
  auto key = loadOrCreateKey();
  if (!key) return fail(key.error());
  // Blob: nonce, ciphertext, tag.
  std::string blob(kNonceSize + plain.size() + kTagSize, '\0');
  // The nonce fills the blob's first 12 bytes and is then used directly as the IV.
  if (RAND_bytes(bytes(blob), kNonceSize) != 1)
    return fail(Error::make("protect: no random nonce"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The chain stops at the first failing step. The update with a null output feeds kProtectEntropy
  // as authenticated, unencrypted data, which unprotect must supply again. GCM is a stream mode,
  // so the ciphertext is exactly plain.size() bytes and Final writes nothing. For example, a
  // 5-byte secret gives a 33-byte blob.
  bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(blob)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kProtectEntropy),
                        static_cast<int>(kProtectEntropy.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), bytes(blob) + kNonceSize, &len, bytes(plain),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), bytes(blob) + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          bytes(blob) + kNonceSize + plain.size()) == 1;
  if (!ok) return fail(Error::make("protect: encryption failed"));
  return base64Encode(blob);
}

Result<std::string> unprotect(std::string_view protectedText) {
  auto blob = base64Decode(protectedText);
  if (!blob) return fail(blob.error());
  // The smallest valid blob is 28 bytes, for an empty secret. Decoding and this check come before
  // the key is loaded, so malformed input fails without touching the key file.
  if (blob->size() < kNonceSize + kTagSize) return fail(Error::make("unprotect: blob too short"));
  auto key = loadOrCreateKey();
  if (!key) return fail(key.error());
  // For example, a 33-byte blob carries 5 bytes of ciphertext.
  std::size_t textSize = blob->size() - kNonceSize - kTagSize;
  std::string plain(textSize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The expected tag has to be set before EVP_DecryptFinal_ex, which compares it.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(*blob)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kProtectEntropy),
                        static_cast<int>(kProtectEntropy.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(*blob) + kNonceSize,
                        static_cast<int>(textSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          bytes(*blob) + kNonceSize + textSize) == 1;
  // The tag is checked here: a blob made under another key or entropy fails.
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &len) != 1) {
    // Every failure, including a context that could not be allocated, gets this one message.
    return fail(Error::make("unprotect: the data was not protected for this user"));
  }
  return plain;
}

}  // namespace mk
