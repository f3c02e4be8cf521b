/*
 * Checks a release's signature file against its manifest. The hex public key and the JSON
 * signature file are parsed and validated, the signed message is rebuilt from the file's sequence
 * and the manifest bytes, and verifyP256 decides. The format functions write the texts these
 * parsers read. Signatures must be in one canonical form, and every defect in the file reports the
 * same damaged error.
 */
#include "base/signature.hpp"

#include <rapidjson/document.h>

#include <algorithm>
#include <span>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace mk {

namespace {

using Scalar = std::span<const std::uint8_t, 32>;

// The order n of the P-256 group and n/2 rounded down, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
constexpr std::array<std::uint8_t, 32> kHalfOrder = {
    0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b, 0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

bool isZero(Scalar v) {
  return std::ranges::all_of(v, [](std::uint8_t b) { return b == 0; });
}

// Big-endian byte strings of equal length compare as their numbers.
bool lessThan(Scalar a, Scalar b) { return std::ranges::lexicographical_compare(a, b); }

// OpenSSL and CNG would each accept a high s (the signature's mirror image, valid for the same
// message), and may differ on out-of-range values; deciding here gives one accepted form and
// the same answer on both platforms.
bool canonical(const RawSignature& sig) {
  Scalar r(sig.data(), 32);
  Scalar s(sig.data() + 32, 32);
  // Requires 0 < r < n and 0 < s <= n/2, so of the two mirror-image signatures only the low-s one
  // passes.
  return !isZero(r) && lessThan(r, kOrder) && !isZero(s) && !lessThan(kHalfOrder, s);
}

Error damaged() { return Error::make(std::string(kSignatureDamaged)); }

}  // namespace

Result<SignedRelease> checkSignature(std::string_view publicKey, std::string_view manifestBytes,
                                     std::string_view signatureFile) {
  auto key = parsePublicKey(publicKey);
  if (!key) return fail(key.error());
  auto file = parseSignatureFile(signatureFile);
  if (!file) return fail(file.error());
  // An error from verifyP256 means it could not check at all, while false means the signature does
  // not match.
  auto valid = verifyP256(*key, signedMessage(file->sequence, manifestBytes), file->signature);
  if (!valid) return fail(valid.error());
  if (!*valid) return fail(Error::make(std::string(kSignatureMismatch)));
  return SignedRelease{file->sequence};
}

Error checkSequence(std::uint64_t sequence, std::uint64_t highestInstalled) {
  // An equal sequence passes. For example, with 7 installed, 7 is accepted and 6 is refused.
  if (sequence < highestInstalled) return Error::make(std::string(kReleaseOlder));
  return {};
}

Result<PublicKey> parsePublicKey(std::string_view text) {
  PublicKey key{};
  // The text must be exactly two hex digits per key byte, and the first byte must be 0x04.
  if (text.size() != 2 * key.size()) return fail(Error::make(std::string(kSigningKeyInvalid)));
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(Error::make(std::string(kSigningKeyInvalid)));
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (key[0] != 0x04) return fail(Error::make(std::string(kSigningKeyInvalid)));
  return key;
}

std::string formatPublicKey(const PublicKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * key.size());
  for (std::uint8_t b : key) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<SignatureFile> parseSignatureFile(std::string_view text) {
  rapidjson::Document doc;
  if (text.empty() || json::parse(doc, text) || !doc.IsObject()) return fail(damaged());
  const rapidjson::Value* sequence = nullptr;
  const rapidjson::Value* signature = nullptr;
  for (const auto& m : doc.GetObject()) {
    std::string_view name(m.name.GetString(), m.name.GetStringLength());
    // Names must match exactly here, unlike json::member's case folding, and other members are
    // ignored.
    const rapidjson::Value** slot = name == "sequence"    ? &sequence
                                    : name == "signature" ? &signature
                                                          : nullptr;
    if (slot == nullptr) continue;
    // Two values for one name leave it open which one was meant.
    if (*slot != nullptr) return fail(damaged());
    *slot = &m.value;
  }
  // A missing, negative, fractional or too-large sequence all count as damaged.
  if (sequence == nullptr || !sequence->IsUint64()) return fail(damaged());
  if (signature == nullptr || !signature->IsString()) return fail(damaged());
  auto raw = base64Decode({signature->GetString(), signature->GetStringLength()});
  SignatureFile file;
  // The decoded bytes must fill signature exactly: 32 bytes of r, then 32 bytes of s, as canonical
  // reads them.
  if (!raw || raw->size() != file.signature.size()) return fail(damaged());
  std::ranges::copy(*raw, file.signature.begin());
  if (!canonical(file.signature)) return fail(damaged());
  file.sequence = sequence->GetUint64();
  return file;
}

std::string formatSignatureFile(const SignatureFile& file) {
  std::string_view raw(reinterpret_cast<const char*>(file.signature.data()), file.signature.size());
  json::Writer w(/*indent=*/true);
  // Goes in through raw because Writer has only a signed int64. A sequence above that range still
  // prints as its decimal digits.
  w.beginObject().key("sequence").raw(std::to_string(file.sequence));
  w.key("signature").string(base64Encode(raw)).endObject();
  // The indented object puts "sequence" and "signature" each on its own line, and the text ends
  // with a newline.
  return w.take() + "\n";
}

std::string signedMessage(std::uint64_t sequence, std::string_view manifestBytes) {
  // The sequence is part of the signed bytes, so a signature holds only for this manifest at this
  // sequence. The newline separates the digits from the manifest.
  std::string message(kSignatureDomain);
  message += std::to_string(sequence);
  message += '\n';
  message += manifestBytes;
  return message;
}

}  // namespace mk
