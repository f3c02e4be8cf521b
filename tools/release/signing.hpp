// The publisher's half of signed releases: the key pair and the signature file (the format and
// the launcher's check are in base/signature.hpp). Keys are made and used with OpenSSL on Linux
// and CNG on Windows; the key files are the same on both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mk::release {

// A private P-256 key, loaded once and used for any number of signatures. Move-only.
class SigningKey {
 public:
  struct Impl;  // the platform library's key

  SigningKey(std::unique_ptr<Impl> impl, std::string publicKey);
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  // The public half as the 130 hexadecimal characters launchers are built with.
  const std::string& publicKey() const { return publicKey_; }

 private:
  friend Result<std::string> signManifest(const SigningKey& key, std::string_view manifestBytes,
                                          std::uint64_t sequence);

  std::unique_ptr<Impl> impl_;
  std::string publicKey_;
};

// Makes a new key pair: the private key at path as PKCS#8 PEM readable by its owner only
// (0600; on Windows an access list for the owner alone), and the public key at path + ".pub" as its
// 130 hexadecimal characters and a line feed. Each file is written under a fresh temporary name and
// moved into place only if nothing (not even a link) is there yet: an existing key is never
// replaced, since launchers in the field accept only the key they were built with. On failure
// neither file is left behind. Returns the public key text.
Result<std::string> generateSigningKey(const std::filesystem::path& path);

// Reads a private key made by generateSigningKey (or any unencrypted P-256 key in PEM).
// Encrypted keys are refused rather than prompted for.
Result<SigningKey> loadSigningKey(const std::filesystem::path& path);

// The text of manifest.sig for manifestBytes published as sequence. The signature is checked
// with the launcher's own check before it is returned.
Result<std::string> signManifest(const SigningKey& key, std::string_view manifestBytes,
                                 std::uint64_t sequence);

// The sequence of the next release of a download folder, given its current manifest.json and
// manifest.sig (empty when the folder has none yet: the sequence is then 1). The current
// signature must hold for key: a release signed with another key would be refused by every
// launcher built with this one, and a sequence is only trusted from a signature of ours.
Result<std::uint64_t> nextSequence(const SigningKey& key, std::string_view currentManifest,
                                   std::string_view currentSignature);

}  // namespace mk::release
