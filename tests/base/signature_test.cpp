/*
 * Tests checkSignature, which takes a public key as hex text, the manifest text and the signature
 * file text, and returns either the signed sequence or exactly one of three error texts. The key,
 * manifest and signature were kept from a single signing, and every failing case is built from
 * them by a small change: a flipped bit, an edited sequence, or a replaced or mirrored r or s half
 * of the raw signature. A direct call to verifyP256 shows that the library accepts a mirrored
 * signature, so the refusal of that case comes from the file's own rule. checkSequence is tested
 * separately against the highest installed sequence.
 */
#include "base/signature.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "base/base64.hpp"

namespace mk {
namespace {

// A release signed once by the Linux publisher's tool (OpenSSL) and kept here, so the Windows
// build proves that CNG accepts what OpenSSL signs.
constexpr std::string_view kKey =
    "044a7f87304b84a9896b664273280258a5951fe2055b9b03488a8be258509fcbc19de3d1cb97ba2654c47b4f81ae"
    "9ffe9ecbfda8613a3c15e344199c82fd9804ae";
// A second key of the same form. Used with the first key's signature, it must give a mismatch, not
// a key error.
constexpr std::string_view kOtherKey =
    "04cff3b378b47417bca8c66c26049261ff130258cc6de272f20223cb200090ace0ab884bc621cfb9478347526705"
    "fa46d0c8bf7a224b0bfc134edb6070e50d1e40";
// The exact bytes that were signed. Any change, even one trailing newline, must turn an accepted
// case into a mismatch, so this text must stay byte for byte as it is.
constexpr std::string_view kManifest =
    "{\n"
    "  \"version\": \"1.4.0\",\n"
    "  \"exe\": \"Kelbrin.exe\",\n"
    "  \"files\": [\n"
    "    {\"path\": \"data/r\\u00e9gion.pak\", \"size\": 3, \"sha256\": "
    "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}\n"
    "  ]\n"
    "}\n";
// Signed together with the manifest, as signedMessage(kSequence, kManifest) shows, so raising it
// in the file breaks verification.
constexpr std::uint64_t kSequence = 42;
constexpr std::string_view kSignature =
    "JMJJTn6ReetPgOnUhffzfhfj6qMj8wTXROvuZTAMtx4OROnz5S6vGrnQoER5iiFpUaAEAPhcBJ2WHWyFyJ47DQ==";
// The same signature in pretty-printed form. The compact and reordered cases show that layout and
// extra members do not matter.
constexpr std::string_view kSignatureFile =
    "{\n"
    "  \"sequence\": 42,\n"
    "  \"signature\": "
    "\"JMJJTn6ReetPgOnUhffzfhfj6qMj8wTXROvuZTAMtx4OROnz5S6vGrnQoER5iiFpUaAEAPhcBJ2WHWyFyJ47DQ==\"\n"
    "}\n";

// The order of the P-256 group, big-endian.
constexpr std::uint8_t kOrder[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// The helpers below treat the decoded bytes as r in bytes 0 to 31 and s in bytes 32 to 63.
std::string rawSignature() { return base64Decode(kSignature).value(); }

// A compact signature file with any sequence and raw bytes.
std::string fileWith(std::string_view sequence, std::string_view raw) {
  // The doubled braces are fmt's escape for literal braces. The sequence is pasted in verbatim, so
  // it can be text, negative, fractional or wider than 64 bits.
  return fmt::format(R"({{"sequence":{},"signature":"{}"}})", sequence, base64Encode(raw));
}

// n - s: the mirror image of a signature, which holds for the same message and key.
std::string mirrored(std::string raw) {
  // Big-endian subtraction, from the last byte up, carrying a borrow. For example, an order byte
  // of 0x10 minus an s byte of 0x20 gives d = -16, so borrow becomes 1 and 240 is stored. r is
  // left as it is.
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = kOrder[i] - static_cast<std::uint8_t>(raw[32 + i]) - borrow;
    borrow = d < 0 ? 1 : 0;
    raw[32 + i] = static_cast<char>(d + 256 * borrow);
  }
  return raw;
}

// Each replacement must be 32 bytes long to keep the signature at 64 bytes.
std::string withR(std::string raw, std::string_view r) { return raw.replace(0, 32, r); }
std::string withS(std::string raw, std::string_view s) { return raw.replace(32, 32, s); }
// Zero and the group order itself lie outside the range 1 to n-1, so they are expected to be
// reported as damaged rather than as a mismatch.
const std::string kZero(32, '\0');
const std::string kOrderBytes(reinterpret_cast<const char*>(kOrder), 32);

// Toggles only the lowest bit. It is used on the manifest, on the raw signature and on the key
// text.
std::string changedByte(std::string text, std::size_t at) {
  text[at] ^= 0x01;
  return text;
}

// Only a to f are mapped, which covers hex text. This checks that key parsing ignores case.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  return out;
}

TEST(Signature, ChecksReleasesAsLaunchersSee) {
  const std::string raw = rawSignature();
  const std::string manifest(kManifest);
  const std::string damaged(kSignatureDamaged);
  const std::string mismatch(kSignatureMismatch);
  const std::string badKey(kSigningKeyInvalid);
  // The cases come in four groups: accepted; parsed but failing verification (mismatch); a file or
  // signature that is malformed or out of range (damaged); and a key text that cannot be a full
  // uncompressed key (badKey).
  struct Case {
    std::string what;
    std::string key;
    std::string manifest;
    std::string file;
    std::string error;  // empty: accepted as kSequence
  } cases[] = {
      {"as published", std::string(kKey), manifest, std::string(kSignatureFile), ""},
      {"compact, members swapped, one more member", std::string(kKey), manifest,
       fmt::format(R"({{"note":"x","signature":"{}","sequence":42}})", kSignature), ""},
      {"key in upper case", upper(kKey), manifest, std::string(kSignatureFile), ""},

      {"one manifest byte changed", std::string(kKey), changedByte(manifest, 40),
       std::string(kSignatureFile), mismatch},
      {"manifest with a byte more", std::string(kKey), manifest + "\n", std::string(kSignatureFile),
       mismatch},
      {"sequence raised in the file", std::string(kKey), manifest, fileWith("43", raw), mismatch},
      {"signature bit flipped", std::string(kKey), manifest, fileWith("42", changedByte(raw, 10)),
       mismatch},
      {"another publisher's key", std::string(kOtherKey), manifest, std::string(kSignatureFile),
       mismatch},

      {"no signature file", std::string(kKey), manifest, "", damaged},
      {"not JSON", std::string(kKey), manifest, "sequence=42", damaged},
      {"cut short", std::string(kKey), manifest, std::string(kSignatureFile.substr(0, 30)),
       damaged},
      {"an array", std::string(kKey), manifest, "[42]", damaged},
      {"sequence missing", std::string(kKey), manifest,
       fmt::format(R"({{"signature":"{}"}})", kSignature), damaged},
      {"sequence as text", std::string(kKey), manifest, fileWith("\"42\"", raw), damaged},
      {"sequence negative", std::string(kKey), manifest, fileWith("-42", raw), damaged},
      {"sequence with a fraction", std::string(kKey), manifest, fileWith("42.0", raw), damaged},
      {"sequence past 64 bits", std::string(kKey), manifest, fileWith("18446744073709551616", raw),
       damaged},
      {"sequence given twice", std::string(kKey), manifest,
       fmt::format(R"({{"sequence":42,"sequence":42,"signature":"{}"}})", kSignature), damaged},
      {"signature missing", std::string(kKey), manifest, R"({"sequence":42})", damaged},
      {"signature not Base64", std::string(kKey), manifest,
       R"({"sequence":42,"signature":"not base64!"})", damaged},
      {"signature of 63 bytes", std::string(kKey), manifest, fileWith("42", raw.substr(1)),
       damaged},
      {"signature of 65 bytes", std::string(kKey), manifest, fileWith("42", raw + '\0'), damaged},
      {"s mirrored into the high half", std::string(kKey), manifest, fileWith("42", mirrored(raw)),
       damaged},
      {"r zero", std::string(kKey), manifest, fileWith("42", withR(raw, kZero)), damaged},
      {"s zero", std::string(kKey), manifest, fileWith("42", withS(raw, kZero)), damaged},
      {"r equal to the group order", std::string(kKey), manifest,
       fileWith("42", withR(raw, kOrderBytes)), damaged},

      {"key one character short", std::string(kKey.substr(1)), manifest,
       std::string(kSignatureFile), badKey},
      {"key with a letter outside hex", "0g" + std::string(kKey.substr(2)), manifest,
       std::string(kSignatureFile), badKey},
      {"key in compressed form", "02" + std::string(kKey.substr(2)), manifest,
       std::string(kSignatureFile), badKey},
  };
  // Error texts are compared exactly, so a case fails if it is refused for a different reason than
  // the one expected.
  for (const auto& c : cases) {
    auto got = checkSignature(c.key, c.manifest, c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(got->sequence, kSequence) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what;
    }
  }
}

// A key text with a typo is a point off the curve. OpenSSL and Windows refuse it on import;
// Wine's CNG takes it and only the verification fails. Either way nothing is accepted.
TEST(Signature, KeyOffTheCurveAcceptsNothing) {
  auto got = checkSignature(changedByte(std::string(kKey), 129), kManifest, kSignatureFile);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(),
              ::testing::AnyOf(std::string(kSigningKeyInvalid), std::string(kSignatureMismatch)));
}

// The library alone accepts a mirrored signature; only the file's rule refuses it.
TEST(Signature, MirroredSignatureHoldsForTheLibrary) {
  // The key must parse here, since this test looks only at verification.
  PublicKey key = parsePublicKey(kKey).value();
  std::string raw = mirrored(rawSignature());
  // mirrored keeps the length of rawSignature(), and that length is what fills sig.
  RawSignature sig{};
  std::copy(raw.begin(), raw.end(), sig.begin());
  // The result has two levels: an error means verification could not run, and the bool inside says
  // whether the signature holds.
  auto valid = verifyP256(key, signedMessage(kSequence, kManifest), sig);
  ASSERT_TRUE(valid) << valid.error().text();
  EXPECT_TRUE(*valid);
}

TEST(Signature, RefusesReleasesOlderThanInstalled) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  // A sequence equal to the installed one is accepted, including at UINT64_MAX. Any lower
  // sequence, such as 0 against the maximum, is refused with kReleaseOlder.
  struct Case {
    std::uint64_t sequence, highestInstalled;
    bool accepted;
  } cases[] = {
      {1, 0, true}, {5, 4, true}, {5, 5, true}, {4, 5, false}, {kMax, kMax, true}, {0, kMax, false},
  };
  for (const auto& c : cases) {
    Error err = checkSequence(c.sequence, c.highestInstalled);
    EXPECT_EQ(err.text(), c.accepted ? "" : kReleaseOlder)
        << c.sequence << " over " << c.highestInstalled;
  }
}

}  // namespace
}  // namespace mk
