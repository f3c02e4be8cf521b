// Signing keys through CNG. The key files are the Linux build's: the private key as PKCS#8 PEM
// ("BEGIN PRIVATE KEY", an ECPrivateKey with its public point, as OpenSSL writes it), readable
// by its owner only, and the public key as 130 hexadecimal characters. So a key made on either
// system signs on the other.
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/cng_win32.hpp"
#include "base/sha256.hpp"
#include "base/signature.hpp"
#include "platform/file.hpp"
#include "platform/win32_error.hpp"
#include "release/signing.hpp"
#include "release/store.hpp"

namespace mk::release {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Key material in memory is wiped before it is freed.
struct Secret {
  Bytes bytes;
  Secret() = default;
  explicit Secret(Bytes b) : bytes(std::move(b)) {}
  Secret(Secret&& other) noexcept : bytes(std::move(other.bytes)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { SecureZeroMemory(bytes.data(), bytes.size()); }
};

// id-ecPublicKey and prime256v1, as DER object identifiers with tag and length.
constexpr std::array<std::uint8_t, 9> kEcPublicKeyOid{0x06, 0x07, 0x2a, 0x86, 0x48,
                                                      0xce, 0x3d, 0x02, 0x01};
constexpr std::array<std::uint8_t, 10> kP256Oid{0x06, 0x08, 0x2a, 0x86, 0x48,
                                                0xce, 0x3d, 0x03, 0x01, 0x07};
// The order n of P-256 and n / 2, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder{
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
constexpr std::array<std::uint8_t, 32> kHalfOrder{
    0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b, 0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";
constexpr std::string_view kSec1Begin = "-----BEGIN EC PRIVATE KEY-----";
constexpr std::string_view kSec1End = "-----END EC PRIVATE KEY-----";

// The private key blob of CNG: header, X, Y, d.
constexpr std::size_t kBlobSize = sizeof(BCRYPT_ECCKEY_BLOB) + 3 * 32;

Error cngError(std::string_view what, NTSTATUS status) {
  return Error::make(fmt::format("{} (status 0x{:08x})", what, static_cast<std::uint32_t>(status)));
}

Error keyExists(const fs::path& path) {
  return Error::make(pathText(path) + " exists; a signing key is never replaced");
}

Error notAKey(const fs::path& path) {
  return Error::make("signing key " + pathText(path) +
                     " is not an unencrypted P-256 private key in PEM");
}

// DER: tag, length and contents.
void appendDer(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
  out.push_back(tag);
  std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
}

// PKCS#8 PrivateKeyInfo for P-256: the algorithm names the curve, and the ECPrivateKey inside
// carries d and the public point but not the curve again, as OpenSSL writes it.
Bytes pkcs8(std::span<const std::uint8_t, 32> d, const PublicKey& point) {
  Bytes ecKey, inner, publicBits{0x00}, tagged, algorithm, info;
  publicBits.insert(publicBits.end(), point.begin(), point.end());
  appendDer(tagged, 0x03, publicBits);
  const std::uint8_t one[] = {0x01}, zero[] = {0x00};
  appendDer(inner, 0x02, one);
  appendDer(inner, 0x04, d);
  appendDer(inner, 0xa1, tagged);
  appendDer(ecKey, 0x30, inner);
  algorithm.insert(algorithm.end(), kEcPublicKeyOid.begin(), kEcPublicKeyOid.end());
  algorithm.insert(algorithm.end(), kP256Oid.begin(), kP256Oid.end());
  Bytes body;
  appendDer(body, 0x02, zero);
  appendDer(body, 0x30, algorithm);
  appendDer(body, 0x04, ecKey);
  appendDer(info, 0x30, body);
  SecureZeroMemory(inner.data(), inner.size());
  SecureZeroMemory(ecKey.data(), ecKey.size());
  SecureZeroMemory(body.data(), body.size());
  return info;
}

// A reader of the few DER forms a key file holds.
class Der {
 public:
  explicit Der(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  bool empty() const { return rest_.empty(); }
  std::uint8_t peekTag() const { return rest_.empty() ? 0 : rest_[0]; }
  // The contents of the next element if its tag is tag.
  std::optional<std::span<const std::uint8_t>> next(std::uint8_t tag) {
    if (rest_.size() < 2 || rest_[0] != tag) return std::nullopt;
    std::size_t length = rest_[1], header = 2;
    if (length == 0x81 || length == 0x82) {
      std::size_t bytes = length - 0x80;
      if (rest_.size() < 2 + bytes) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | rest_[2 + i];
      header += bytes;
    } else if (length >= 0x80) {
      return std::nullopt;
    }
    if (rest_.size() - header < length) return std::nullopt;
    auto content = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return content;
  }
  // The whole next element, tag and length included.
  std::optional<std::span<const std::uint8_t>> raw(std::uint8_t tag) {
    auto before = rest_;
    if (!next(tag)) return std::nullopt;
    return before.first(before.size() - rest_.size());
  }

 private:
  std::span<const std::uint8_t> rest_;
};

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

struct ParsedKey {
  std::array<std::uint8_t, 32> d{};
  PublicKey point{};
  ~ParsedKey() { SecureZeroMemory(d.data(), d.size()); }
};

// ECPrivateKey (RFC 5915): version 1, d, the curve when given, the public point.
bool parseEcPrivateKey(std::span<const std::uint8_t> der, ParsedKey& key) {
  Der outer(der);
  auto seq = outer.next(0x30);
  if (!seq || !outer.empty()) return false;
  Der in(*seq);
  auto version = in.next(0x02);
  auto d = in.next(0x04);
  if (!version || version->size() != 1 || (*version)[0] != 1 || !d || d->size() > 32) {
    return false;
  }
  std::memcpy(key.d.data() + (32 - d->size()), d->data(), d->size());
  if (in.peekTag() == 0xa0) {
    auto params = in.next(0xa0);
    if (!params || !equal(*params, kP256Oid)) return false;
  }
  auto tagged = in.next(0xa1);
  if (!tagged) return false;  // without its public point the key cannot be loaded here
  Der bits(*tagged);
  auto point = bits.next(0x03);
  if (!point || point->size() != 66 || (*point)[0] != 0 || (*point)[1] != 0x04) return false;
  std::memcpy(key.point.data(), point->data() + 1, 65);
  return true;
}

bool parsePkcs8(std::span<const std::uint8_t> der, ParsedKey& key) {
  Der outer(der);
  auto seq = outer.next(0x30);
  if (!seq || !outer.empty()) return false;
  Der in(*seq);
  auto version = in.next(0x02);
  auto algorithm = in.next(0x30);
  auto inner = in.next(0x04);
  if (!version || version->size() != 1 || (*version)[0] != 0 || !algorithm || !inner) {
    return false;
  }
  Der alg(*algorithm);
  auto type = alg.raw(0x06);
  auto curve = alg.raw(0x06);
  if (!type || !curve || !equal(*type, kEcPublicKeyOid) || !equal(*curve, kP256Oid)) return false;
  return parseEcPrivateKey(*inner, key);
}

// The DER between a PEM's armour lines; empty when the armour is not there.
Secret pemBody(std::string_view text, std::string_view begin, std::string_view end) {
  std::size_t b = text.find(begin);
  std::size_t e = text.find(end);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return Secret();
  std::string base64;
  for (char c : text.substr(b + begin.size(), e - b - begin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64 += c;
  }
  auto decoded = base64Decode(base64);
  SecureZeroMemory(base64.data(), base64.size());
  if (!decoded) return Secret();
  Secret out(Bytes(decoded->begin(), decoded->end()));
  SecureZeroMemory(decoded->data(), decoded->size());
  return out;
}

std::string pem(const Bytes& der) {
  std::string encoded =
      base64Encode(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  std::string text(kPemBegin);
  text += "\n";
  for (std::size_t i = 0; i < encoded.size(); i += 64) {
    text += encoded.substr(i, 64);
    text += "\n";
  }
  text += kPemEnd;
  text += "\n";
  SecureZeroMemory(encoded.data(), encoded.size());
  return text;
}

// A security descriptor, in SDDL, whose protected access list lets in the current user alone.
Result<std::wstring> currentUserOnly() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail(windowsError("read the current user", GetLastError()));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  BOOL ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok) return fail(windowsError("read the current user", code));
  LPWSTR sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return fail(windowsError("read the current user", GetLastError()));
  }
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return sddl;
}

// Writes data as a new file at target, through a temporary that is flushed before it takes the
// name; the name is taken only where nothing (not even a link) is. ownerOnly gives the file a
// protected access list that lets in its owner alone.
Error placeNewFile(const fs::path& target, std::string_view data, bool ownerOnly) {
  fs::path tmp = temporaryBeside(target);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ownerOnly) {
    // Full access for the current user, nothing inherited from the folder.
    auto sddl = currentUserOnly();
    if (!sddl) return sddl.error();
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      return windowsError("make the key file's access list", GetLastError());
    }
    sa.lpSecurityDescriptor = descriptor;
  }
  HANDLE file =
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD createError = GetLastError();
  if (descriptor != nullptr) LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) {
    return windowsError("create " + pathText(tmp), createError, true);
  }
  Error err;
  DWORD written = 0;
  if (!WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    err = windowsError("write " + pathText(tmp), GetLastError(), true);
  }
  if (!err && !FlushFileBuffers(file)) {
    err = windowsError("flush " + pathText(tmp), GetLastError(), true);
  }
  CloseHandle(file);
  if (!err && !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    err = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS
              ? keyExists(target)
              : windowsError("rename " + pathText(tmp) + " to " + pathText(target), code, true);
  }
  if (err) DeleteFileW(tmp.c_str());
  return err;
}

// a - b for big-endian numbers of equal length, a >= b.
std::array<std::uint8_t, 32> subtract(const std::array<std::uint8_t, 32>& a,
                                      std::span<const std::uint8_t, 32> b) {
  std::array<std::uint8_t, 32> out{};
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int v = a[i] - b[i] - borrow;
    borrow = v < 0 ? 1 : 0;
    out[i] = static_cast<std::uint8_t>(v + (borrow << 8));
  }
  return out;
}

}  // namespace

struct SigningKey::Impl {
  BCRYPT_KEY_HANDLE key = nullptr;
  ~Impl() {
    if (key != nullptr) BCryptDestroyKey(key);
  }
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
    if (fs::exists(fs::symlink_status(p, ec))) return fail(keyExists(p));
  }
  if (ecdsaP256() == nullptr) return fail(Error::make("this Windows offers no ECDSA P-256"));
  KeyHandle key;
  if (NTSTATUS s = BCryptGenerateKeyPair(ecdsaP256(), key.out(), 256, 0); s < 0) {
    return fail(cngError("cannot make a key pair", s));
  }
  if (NTSTATUS s = BCryptFinalizeKeyPair(key.get(), 0); s < 0) {
    return fail(cngError("cannot make a key pair", s));
  }
  Secret blob{Bytes(kBlobSize)};
  ULONG size = 0;
  if (NTSTATUS s = BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.bytes.data(),
                                   static_cast<ULONG>(blob.bytes.size()), &size, 0);
      s < 0 || size != kBlobSize) {
    return fail(cngError("cannot read the new key", s));
  }
  const std::uint8_t* xyd = blob.bytes.data() + sizeof(BCRYPT_ECCKEY_BLOB);
  PublicKey point{};
  point[0] = 0x04;
  std::memcpy(point.data() + 1, xyd, 64);
  std::string publicKey = formatPublicKey(point);
  Secret der(pkcs8(std::span<const std::uint8_t, 32>(xyd + 64, 32), point));
  std::string text = pem(der.bytes);

  Error err = placeNewFile(path, text, true);
  SecureZeroMemory(text.data(), text.size());
  if (err) return fail(err);
  if (Error e = placeNewFile(pubPath, publicKey + "\n", false)) {
    // A private key without its public half is of no use to anyone yet; take it back.
    DeleteFileW(path.c_str());
    return fail(e);
  }
  return publicKey;
}

Result<SigningKey> loadSigningKey(const fs::path& path) {
  auto read = readFile(path, 64 << 10);
  if (!read) return fail(read.error().wrap("signing key"));
  std::string text = std::move(*read);
  ParsedKey parsed;
  bool ok = false;
  if (Secret der = pemBody(text, kPemBegin, kPemEnd); !der.bytes.empty()) {
    ok = parsePkcs8(der.bytes, parsed);
  } else if (Secret sec1 = pemBody(text, kSec1Begin, kSec1End); !sec1.bytes.empty()) {
    ok = parseEcPrivateKey(sec1.bytes, parsed);
  }
  SecureZeroMemory(text.data(), text.size());
  if (!ok || ecdsaP256() == nullptr) return fail(notAKey(path));

  Secret blob{Bytes(kBlobSize)};
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32};
  std::memcpy(blob.bytes.data(), &header, sizeof header);
  std::memcpy(blob.bytes.data() + sizeof header, parsed.point.data() + 1, 64);
  std::memcpy(blob.bytes.data() + sizeof header + 64, parsed.d.data(), 32);
  KeyHandle key;
  if (BCryptImportKeyPair(ecdsaP256(), nullptr, BCRYPT_ECCPRIVATE_BLOB, key.out(),
                          blob.bytes.data(), static_cast<ULONG>(blob.bytes.size()), 0) < 0) {
    return fail(notAKey(path));
  }
  auto impl = std::make_unique<SigningKey::Impl>();
  impl->key = key.release();
  return SigningKey(std::move(impl), formatPublicKey(parsed.point));
}

Result<std::string> signManifest(const SigningKey& key, std::string_view manifestBytes,
                                 std::uint64_t sequence) {
  std::string message = signedMessage(sequence, manifestBytes);
  Sha256 sha;
  sha.update(message.data(), message.size());
  Digest digest = sha.finish();
  RawSignature raw{};
  ULONG size = 0;
  if (NTSTATUS s =
          BCryptSignHash(key.impl_->key, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                         raw.data(), static_cast<ULONG>(raw.size()), &size, 0);
      s < 0 || size != raw.size()) {
    return fail(cngError("cannot sign the manifest", s));
  }
  // CNG leaves s in either half; the file wants the low one.
  std::array<std::uint8_t, 32> s{};
  std::memcpy(s.data(), raw.data() + 32, 32);
  if (std::memcmp(s.data(), kHalfOrder.data(), 32) > 0) {
    auto low = subtract(kOrder, std::span<const std::uint8_t, 32>(s));
    std::memcpy(raw.data() + 32, low.data(), 32);
  }
  SignatureFile file;
  file.sequence = sequence;
  file.signature = raw;
  std::string text = formatSignatureFile(file);
  if (auto check = checkSignature(key.publicKey(), manifestBytes, text); !check) {
    return fail(check.error().wrap("the new signature fails its check"));
  }
  return text;
}

}  // namespace mk::release
