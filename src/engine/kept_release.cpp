/*
 * Reads and writes the kept-release file: one JSON header line, then the manifest's bytes, then
 * the signature's. readKeptRelease parses the header, then accepts the file only when the format
 * matches, the two sizes add up exactly to the bytes after the newline, and both SHA-256 digests
 * match; any failure gives nullopt. writeKeptRelease writes the same layout, taking sizes and
 * digests from the bytes it writes, in one writeFile call.
 */
#include "engine/kept_release.hpp"

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {

constexpr std::int64_t kFormat = 1;
// The header line holds a URL, two digests and four validators: far below this.
constexpr std::size_t kHeaderLimit = 64 * 1024;

}  // namespace

std::optional<KeptRelease> readKeptRelease(const std::filesystem::path& file) {
  // The read is bounded by the largest file a valid header, manifest and signature can make
  // together.
  auto text =
      readFile(file, static_cast<std::int64_t>(kHeaderLimit) + kManifestLimit + kSignatureLimit);
  if (!text) return std::nullopt;
  std::size_t end = text->find('\n');
  if (end == std::string::npos || end > kHeaderLimit) return std::nullopt;
  rapidjson::Document doc;
  if (json::parse(doc, std::string_view(*text).substr(0, end)) || !doc.IsObject()) {
    return std::nullopt;
  }
  KeptRelease kept;
  std::int64_t format = 0, manifestSize = -1, signatureSize = -1;
  std::string manifestDigest, signatureDigest;
  // Every header field must be present; any read that reports an error rejects the whole file.
  if (json::readInt64(doc, "format", format) || json::readString(doc, "folder", kept.folder) ||
      json::readInt64(doc, "manifestSize", manifestSize) ||
      json::readString(doc, "manifestSha256", manifestDigest) ||
      json::readString(doc, "manifestETag", kept.manifestValidators.etag) ||
      json::readString(doc, "manifestLastModified", kept.manifestValidators.lastModified) ||
      json::readInt64(doc, "signatureSize", signatureSize) ||
      json::readString(doc, "signatureSha256", signatureDigest) ||
      json::readString(doc, "signatureETag", kept.signatureValidators.etag) ||
      json::readString(doc, "signatureLastModified", kept.signatureValidators.lastModified)) {
    return std::nullopt;
  }
  // For example, a 1000-byte file with its newline at index 99 leaves 900 bytes, so manifestSize
  // 880 with signatureSize 20 passes and any other sum fails.
  if (format != kFormat || manifestSize < 0 || signatureSize < 0 ||
      static_cast<std::int64_t>(text->size() - end - 1) != manifestSize + signatureSize) {
    return std::nullopt;
  }
  // The manifest is taken out in place: a large release is not held twice.
  text->erase(0, end + 1);
  // The signature is copied out before the resize, which would otherwise cut it off.
  kept.signature = text->substr(static_cast<std::size_t>(manifestSize));
  text->resize(static_cast<std::size_t>(manifestSize));
  kept.manifest = std::move(*text);
  if (sha256Hex(kept.manifest) != manifestDigest || sha256Hex(kept.signature) != signatureDigest) {
    return std::nullopt;
  }
  kept.manifestSha256 = std::move(manifestDigest);
  return kept;
}

Error writeKeptRelease(const std::filesystem::path& file, const KeptRelease& kept) {
  json::Writer w(false);
  w.beginObject();
  w.key("format").int64(kFormat);
  w.key("folder").string(kept.folder);
  w.key("manifestSize").int64(static_cast<std::int64_t>(kept.manifest.size()));
  w.key("manifestSha256").string(sha256Hex(kept.manifest));
  w.key("manifestETag").string(kept.manifestValidators.etag);
  w.key("manifestLastModified").string(kept.manifestValidators.lastModified);
  w.key("signatureSize").int64(static_cast<std::int64_t>(kept.signature.size()));
  w.key("signatureSha256").string(sha256Hex(kept.signature));
  w.key("signatureETag").string(kept.signatureValidators.etag);
  w.key("signatureLastModified").string(kept.signatureValidators.lastModified);
  w.endObject();
  std::string out = w.take();
  // Reserving the full size first means appending the manifest and signature does not reallocate.
  out.reserve(out.size() + 1 + kept.manifest.size() + kept.signature.size());
  out += '\n';
  out += kept.manifest;
  out += kept.signature;
  return writeFile(file, out);
}

}  // namespace mk
