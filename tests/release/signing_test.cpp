#include "release/signing.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/signature.hpp"
#include "release/fixture.hpp"
#ifndef _WIN32
#include "support/owner_only.hpp"
#endif

namespace mk::release {
namespace {

namespace fs = std::filesystem;
using test::ReleaseTest;

constexpr std::string_view kManifest = "{\"version\": \"2.0.1\"}\n";

// Made once with the openssl command line: keys the tool must refuse to sign with.
constexpr std::string_view kP384Key = R"(-----BEGIN PRIVATE KEY-----
MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDCdYJkGUvSO0L0CmTvl
yfk8U+deXbDLz+E2r6onVsuCAt6pCVooxHeGhrE0LpRlkdKhZANiAAQqC8HFAaaQ
z1MbiK1xI8+D4M8rFnTX8ipEh7K4/C4sCeFEUDukFxu5ZLJr+lCVMkpetDYfMpkD
U67StoHJYP449PL6+++4gBnENSabIpBGt447sKhngFVXYTrzgWtP21Y=
-----END PRIVATE KEY-----
)";
constexpr std::string_view kEd25519Key = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIL11FqFjQJ3HKoPYPWhCUeIFE9hc3Z9tnD65YcgBCvpn
-----END PRIVATE KEY-----
)";
constexpr std::string_view kEncryptedKey = R"(-----BEGIN ENCRYPTED PRIVATE KEY-----
MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAjeZzdaeIEFNAICCAAw
DAYIKoZIhvcNAgkFADAdBglghkgBZQMEAQIEEIYz/xDMg+ZS74cqmxVVj6YEgZB4
zd2ZbICrX2i2oIm7J/3ppcPmTy18jlK+yCzsGG+KBlA0oI0GY58RXmHyJsdP4Yhc
tygTLmEekZJidO0iGVBVSUOQhU5OcP3lIuT1becohLonZIXACbPhPGEqSwy8bIzP
Kxd107L0F83SPQqcNvsiZpZ/aczY/WRw7Cw3ZUM8zOvVkBxSr13fmZVYu/zWyC8=
-----END ENCRYPTED PRIVATE KEY-----
)";

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

using SigningTest = ReleaseTest;

TEST_F(SigningTest, KeyPairSignsWhatLaunchersAccept) {
  fs::path keyPath = root_ / "publisher.key";
  auto publicKey = generateSigningKey(keyPath);
  ASSERT_TRUE(publicKey) << publicKey.error().text();

#ifndef _WIN32
  EXPECT_TRUE(mk::test::ownerOnly(keyPath));
#endif
  EXPECT_TRUE(test::slurp(keyPath).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(test::slurp(root_ / "publisher.key.pub"), *publicKey + "\n");
  EXPECT_EQ(namesIn(root_), (std::set<std::string>{"publisher.key", "publisher.key.pub"}));

  auto key = loadSigningKey(keyPath);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->publicKey(), *publicKey);
  // About half of OpenSSL's raw signatures have a high s; every one must come out accepted.
  for (std::uint64_t sequence = 1; sequence <= 24; ++sequence) {
    auto file = signManifest(*key, kManifest, sequence);
    ASSERT_TRUE(file) << file.error().text();
    auto release = checkSignature(*publicKey, kManifest, *file);
    ASSERT_TRUE(release) << release.error().text();
    EXPECT_EQ(release->sequence, sequence);
    EXPECT_FALSE(checkSignature(*publicKey, "{\"version\": \"2.0.2\"}\n", *file));
  }
}

TEST_F(SigningTest, NeverReplacesWhatIsThere) {
  struct Case {
    std::string what;
    std::string existing;  // "<name>" a file, "<name>@" a link to a missing file outside
    std::string refused;   // the name the error names
  } cases[] = {
      {"a private key", "k", "k"},
      {"a public key", "k.pub", "k.pub"},
      {"a link where the key goes", "k@", "k"},
  };
  for (const auto& c : cases) {
    fs::path dir = root_ / c.what;
    fs::path outside = root_ / (c.what + " outside");
    fs::create_directories(dir);
    if (c.existing.ends_with('@')) {
      std::error_code ec;
      fs::create_symlink(outside, dir / c.existing.substr(0, c.existing.size() - 1), ec);
      if (ec) continue;  // Wine makes no symbolic links
    } else {
      test::put(dir / c.existing, "kept");
    }
    auto before = namesIn(dir);

    auto made = generateSigningKey(dir / "k");
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().text(),
              pathText(dir / c.refused) + " exists; a signing key is never replaced")
        << c.what;
    EXPECT_EQ(namesIn(dir), before) << c.what;
    EXPECT_FALSE(fs::exists(outside)) << c.what;
    if (!c.existing.ends_with('@')) {
      EXPECT_EQ(test::slurp(dir / c.existing), "kept") << c.what;
    }
  }
}

TEST_F(SigningTest, LoadRefusesKeysItCannotSignWith) {
  ASSERT_TRUE(generateSigningKey(root_ / "good.key"));
  struct Case {
    std::string what;
    std::string_view text;  // written to the file unless empty
    std::string file;
  } cases[] = {
      {"a P-384 key", kP384Key, "p384.key"},
      {"an Ed25519 key", kEd25519Key, "ed25519.key"},
      {"an encrypted key", kEncryptedKey, "encrypted.key"},
      {"the public key file", "", "good.key.pub"},
      {"text that is no key", "publisher\n", "text.key"},
  };
  for (const auto& c : cases) {
    if (!c.text.empty()) test::put(root_ / c.file, c.text);
    auto key = loadSigningKey(root_ / c.file);
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error().text(), "signing key " + pathText(root_ / c.file) +
                                      " is not an unencrypted P-256 private key in PEM")
        << c.what;
  }
  auto missing = loadSigningKey(root_ / "missing.key");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("signing key: ")) << missing.error().text();
}

TEST_F(SigningTest, NextSequenceFollowsOnlyThisKeysSignature) {
  ASSERT_TRUE(generateSigningKey(root_ / "a.key"));
  ASSERT_TRUE(generateSigningKey(root_ / "b.key"));
  auto key = loadSigningKey(root_ / "a.key");
  auto other = loadSigningKey(root_ / "b.key");
  ASSERT_TRUE(key && other);
  auto signedBy = [&](const SigningKey& k, std::uint64_t sequence) {
    return signManifest(k, kManifest, sequence).value();
  };
  const std::string mismatch = "the current release: " + std::string(kSignatureMismatch);
  struct Case {
    std::string what;
    std::string manifest, signature;
    std::uint64_t next;  // when error is empty
    std::string error;
  } cases[] = {
      {"first signed release", std::string(kManifest), "", 1, ""},
      {"after release 41", std::string(kManifest), signedBy(*key, 41), 42, ""},
      {"signed with another key", std::string(kManifest), signedBy(*other, 41), 0, mismatch},
      {"manifest replaced since", "{}", signedBy(*key, 41), 0, mismatch},
      {"at the last sequence", std::string(kManifest), signedBy(*key, UINT64_MAX), 0,
       "the release sequence cannot grow any further"},
  };
  for (const auto& c : cases) {
    auto next = nextSequence(*key, c.manifest, c.signature);
    if (c.error.empty()) {
      ASSERT_TRUE(next) << c.what << ": " << next.error().text();
      EXPECT_EQ(*next, c.next) << c.what;
    } else {
      ASSERT_FALSE(next) << c.what;
      EXPECT_EQ(next.error().text(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace mk::release
