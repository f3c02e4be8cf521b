// Publishers sign on Linux; the Windows build of the tool verifies releases but makes no keys.
#include "release/signing.hpp"

namespace mk::release {

namespace fs = std::filesystem;

struct SigningKey::Impl {};

SigningKey::SigningKey(std::unique_ptr<Impl> impl, std::string publicKey)
    : impl_(std::move(impl)), publicKey_(std::move(publicKey)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

Result<std::string> generateSigningKey(const fs::path&) {
  return fail(Error::make(std::string(kSigningNeedsLinux)));
}

Result<SigningKey> loadSigningKey(const fs::path&) {
  return fail(Error::make(std::string(kSigningNeedsLinux)));
}

Result<std::string> signManifest(const SigningKey&, std::string_view, std::uint64_t) {
  return fail(Error::make(std::string(kSigningNeedsLinux)));
}

}  // namespace mk::release
