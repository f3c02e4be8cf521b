// Signed releases: the publisher signs each manifest.json together with a release sequence
// number; a launcher built with the publisher's public key installs only a manifest whose
// signature holds, and never one with a lower sequence than it has installed.
//
// The signature file, manifest.sig beside manifest.json, is a JSON object:
//
//   {"sequence": 42, "signature": "<Base64 of 64 bytes>"}
//
// "sequence" is an unsigned 64-bit integer that grows with every publish. "signature" is ECDSA
// P-256 with SHA-256 in raw form: r then s, each 32 bytes big-endian, with s in the lower half
// of the group order, so every signature has exactly one accepted form. Other members are
// ignored; the file is read as JSON, not compared byte for byte.
//
// The signed message is the line "morvane-kelbrin manifest v1\n", the sequence in decimal and
// "\n", then the exact bytes of manifest.json. Binding the sequence into the message keeps a
// signature from being replayed with another sequence; the first line keeps it from being taken
// for a signature over anything else made with the same key.
//
// The public key is the uncompressed P-256 point 04||X||Y (65 bytes), written as 130
// hexadecimal characters so that it can be given as a build option.
//
// manifest.json and manifest.sig are two files, so a launcher that reads them while a release is
// being published can see a manifest with the previous release's signature; that pair does not
// match and the next check, after the publish, succeeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mk {

inline constexpr std::string_view kSignatureFileName = "manifest.sig";
inline constexpr std::string_view kSignatureDomain = "morvane-kelbrin manifest v1\n";

// The texts of the signature check, each said only here.
inline constexpr std::string_view kSignatureDamaged = "release signature is missing or damaged";
inline constexpr std::string_view kSignatureMismatch = "release signature does not match";
inline constexpr std::string_view kSigningKeyInvalid = "release signing key is not valid";
inline constexpr std::string_view kReleaseOlder = "release is older than the installed one";

using PublicKey = std::array<std::uint8_t, 65>;     // 04||X||Y
using RawSignature = std::array<std::uint8_t, 64>;  // r||s

struct SignatureFile {
  std::uint64_t sequence = 0;
  RawSignature signature{};
};

struct SignedRelease {
  std::uint64_t sequence = 0;
};

// Checks that signatureFile (the text of manifest.sig; empty when there is none) is a signature
// by publicKey (130 hexadecimal characters) over manifestBytes and the sequence it names, and
// returns that sequence. Any thread. Errors: kSignatureDamaged for a file that is empty or not
// in the form above; kSignatureMismatch for a well-formed signature that does not hold for this
// key, manifest and sequence; kSigningKeyInvalid for a key text that is not a P-256 point (a
// point off the curve gives kSignatureMismatch instead where the library checks the key only
// while verifying, as Wine's CNG does).
Result<SignedRelease> checkSignature(std::string_view publicKey, std::string_view manifestBytes,
                                     std::string_view signatureFile);

// Refuses (kReleaseOlder) a release whose sequence is lower than the highest installed so far;
// the same sequence again is accepted, so a release can be installed anew.
Error checkSequence(std::uint64_t sequence, std::uint64_t highestInstalled);

// The parts of the check, for the publisher's tool and the tests.

// 130 hexadecimal characters (either case) of an uncompressed point; kSigningKeyInvalid
// otherwise. Whether the point lies on the curve is left to the verification.
Result<PublicKey> parsePublicKey(std::string_view text);
// 130 lower-case hexadecimal characters.
std::string formatPublicKey(const PublicKey& key);

// kSignatureDamaged unless text is the JSON object above with a signature whose r and s are in
// [1, n-1] and s is at most n/2 (n the order of P-256).
Result<SignatureFile> parseSignatureFile(std::string_view text);
// The file text, ending with a line feed.
std::string formatSignatureFile(const SignatureFile& file);

// The message that is signed for manifestBytes published as sequence.
std::string signedMessage(std::uint64_t sequence, std::string_view manifestBytes);

// True when signature is a valid ECDSA P-256 / SHA-256 signature by key over message, on the
// platform's library (OpenSSL on Linux, CNG on Windows). kSigningKeyInvalid when the library
// refuses the key.
Result<bool> verifyP256(const PublicKey& key, std::string_view message,
                        const RawSignature& signature);

}  // namespace mk
