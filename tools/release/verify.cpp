/*
 * Checks a published download folder against its manifest.json and collects every fault as one
 * text line in a VerifyReport, rather than stopping at the first. verifyFolder reads and parses
 * the manifest, then checks the signature and the manifest's gzip copy. It then hands each object
 * the manifest names to one Verifier. The Verifier keeps a verdict per digest, so an object named
 * many times is read once, unless a chunk's bytes must be hashed again into its file's joined
 * digest. It also drops repeated fault lines, and its counters and faults are copied into the
 * report at the end.
 */
#include "release/verify.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <vector>

#include "base/sha256.hpp"
#include "base/signature.hpp"
#include "base/text.hpp"
#include "engine/chunk_delta.hpp"
#include "manifest/chunks.hpp"
#include "manifest/manifest.hpp"
#include "platform/file.hpp"
#include "release/gzip.hpp"

namespace mk::release {

namespace fs = std::filesystem;

namespace {

class Verifier {
 public:
  explicit Verifier(const fs::path& dir) : objects_(dir / "objects") {}

  // Checks one object named by the manifest. what says where it is named. Every byte read also
  // goes to joined when given. False when the object is faulty.
  bool object(const manifest::DigestText& digest, std::int64_t size, const std::string& what,
              Sha256* joined) {
    std::string name = "objects/" + digest;
    auto known = verdicts_.find(digest);
    // A cached verdict is used only when the bytes need not flow into joined; a chunk shared by
    // two files is read again to feed each file's joined hash. A cached good object still gets a
    // size fault when this mention gives another size (4096 recorded, 4000 listed). A cached bad
    // one returns false with no new line, since its fault was already reported.
    if (known != verdicts_.end() && joined == nullptr) {
      if (known->second.ok && known->second.size != size) {
        fault(fmt::format("{}: {} bytes, but {} says {}", name, known->second.size, what, size));
        return false;
      }
      return known->second.ok;
    }
    Verdict v;
    auto file = File::open(objects_ / digest.view(), File::Mode::Read);
    if (!file) {
      fault(fmt::format("{}: missing ({}): {}", name, what, file.error().text()));
      verdicts_[digest] = v;
      return false;
    }
    Sha256 sha;
    // Reads in 1 MiB pieces, so an object of any size is hashed without being held whole.
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      Error err;
      std::size_t n = file->read(buf, err);
      sha.update(buf.data(), n);
      if (joined) joined->update(buf.data(), n);
      v.size += static_cast<std::int64_t>(n);
      // Bytes got before an error are still hashed and counted; a read of zero bytes marks the end
      // of the file.
      if (err) {
        fault(fmt::format("{}: {}", name, err.text()));
        verdicts_[digest] = v;
        return false;
      }
      if (n == 0) break;
    }
    std::string got = toHex(sha.finish());
    // Counting and the gzip-copy check happen only on the first read of a digest, so a chunk
    // reread for another file is not counted twice.
    if (known == verdicts_.end()) {
      objects += 1;
      bytes += v.size;
      compressedCopy(digest, size, what);
    }
    // ok records only whether the content hashes to its name; the size is stored apart so later
    // mentions can be compared with it, and the return needs both.
    v.ok = got == digest;
    if (!v.ok) {
      fault(fmt::format("{}: content hashes to {} ({})", name, got, what));
    } else if (v.size != size) {
      fault(fmt::format("{}: {} bytes, but {} says {}", name, v.size, what, size));
    }
    verdicts_[digest] = v;
    return v.ok && v.size == size;
  }

  // The object's gzip copy, when there is one, must unpack to exactly the object: a client that
  // is handed it gets the plain bytes from it alone.
  void compressedCopy(const manifest::DigestText& digest, std::int64_t size,
                      const std::string& what) {
    fs::path path = objects_ / (digest + ".gz");
    auto st = statFile(path);
    if (!st) return;
    std::string name = "objects/" + digest + ".gz";
    // Counted as soon as the .gz exists, even when opening or unpacking it then fails.
    compressed += 1;
    auto file = File::open(path, File::Mode::Read);
    if (!file) {
      fault(fmt::format("{}: {}", name, file.error().text()));
      return;
    }
    // The unpacked bytes are hashed and measured as they stream and are never held in memory.
    HashingWriter plain;
    if (Error err = gunzip(*file, plain)) {
      fault(fmt::format("{}: {} ({})", name, err.text(), what));
      return;
    }
    std::string got = toHex(plain.sha.finish());
    if (got != digest) {
      fault(fmt::format("{}: unpacks to content that hashes to {} ({})", name, got, what));
    } else if (plain.size != size) {
      fault(fmt::format("{}: unpacks to {} bytes, but {} says {}", name, plain.size, what, size));
    }
  }

  // A delta listed for chunk c must have its listed size and rebuild exactly c from its base, as
  // a launcher holding the base would.
  void delta(const manifest::Chunk& c, const manifest::Delta& d, const std::string& what) {
    std::string name = manifest::deltaObjectName(c.sha256, d.base);
    // Each delta object is checked once, however many chunks or files list it.
    if (!deltasSeen_.insert(name).second) return;
    std::string label = "objects/" + name;
    auto bytes = readFile(objects_ / name, d.size + 1);
    if (!bytes) {
      fault(fmt::format("{}: missing (delta for {}): {}", label, what, bytes.error().text()));
      return;
    }
    // Counted only when the delta file could be read.
    deltas += 1;
    if (std::ssize(*bytes) != d.size) {
      fault(fmt::format("{}: {} bytes, but {} says {}", label, bytes->size(), what, d.size));
      return;
    }
    auto base = readFile(objects_ / d.base.view(), manifest::kMaxChunk + 1);
    if (!base) {
      fault(fmt::format("{}: its base objects/{} cannot be read (delta for {}): {}", label, d.base,
                        what, base.error().text()));
      return;
    }
    std::vector<std::uint8_t> rebuilt(static_cast<std::size_t>(c.size));
    // applyDelta is given c's size and digest, so a rebuild that differs from c in either comes
    // back as an error.
    if (Error err = applyDelta(bytesOf(*base), bytesOf(*bytes), c.size, c.sha256, rebuilt)) {
      fault(fmt::format("{}: {} (delta for {})", label, err.text(), what));
    }
  }

  // Identical lines, such as the same missing object named by two files, are kept once, in the
  // order first found.
  void fault(std::string line) {
    if (seen_.insert(line).second) faults.push_back(std::move(line));
  }

  std::vector<std::string> faults;
  std::int64_t objects = 0;
  std::int64_t bytes = 0;
  std::int64_t compressed = 0;
  std::int64_t deltas = 0;

 private:
  static std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  struct HashingWriter final : Writer {
    Sha256 sha;
    std::int64_t size = 0;
    Error write(std::span<const std::uint8_t> b) override {
      sha.update(b);
      size += static_cast<std::int64_t>(b.size());
      return {};
    }
  };
  struct Verdict {
    bool ok = false;
    std::int64_t size = 0;
  };
  fs::path objects_;
  // Outcome per digest; a missing or unreadable object is stored as not ok too, so later mentions
  // add no second line.
  std::map<manifest::DigestText, Verdict> verdicts_;
  std::set<std::string> seen_;
  std::set<std::string> deltasSeen_;
};

}  // namespace

namespace {

// The signature's faults, if any, into report.
void verifySignature(const fs::path& dir, std::string_view manifestBytes,
                     const std::optional<std::string>& publicKey, VerifyReport& report) {
  const std::string name(kSignatureFileName);
  std::error_code ec;
  // symlink_status makes a dangling link count as present, so the read below reports it instead of
  // treating the file as absent.
  bool present = fs::exists(fs::symlink_status(dir / name, ec));
  if (!present && !publicKey) return;
  std::string text;
  if (present) {
    auto read = readFile(dir / name, 64 << 10);
    if (!read) {
      report.faults.push_back(fmt::format("{}: {}", name, read.error().text()));
      return;
    }
    text = std::move(*read);
  }
  // Without a key the signature can only be parsed, not checked.
  if (!publicKey) {
    if (auto parsed = parseSignatureFile(text); !parsed) {
      report.faults.push_back(fmt::format("{}: {}", name, parsed.error().text()));
    }
    return;
  }
  // With a key but no file, text stays empty and is handed to checkSignature like any other text.
  auto signedRelease = checkSignature(*publicKey, manifestBytes, text);
  if (!signedRelease) {
    report.faults.push_back(fmt::format("{}: {}", name, signedRelease.error().text()));
    return;
  }
  // sequence is set only here; every other path leaves it at 0.
  report.sequence = signedRelease->sequence;
}

// manifest.json.gz, when there is one, must unpack to exactly manifest.json: clients that
// accept gzip are handed it instead.
void verifyCompressedManifest(const fs::path& dir, std::string_view manifestBytes,
                              VerifyReport& report) {
  const fs::path path = dir / "manifest.json.gz";
  if (!statFile(path)) return;
  auto packed = readFile(path, 64 << 20);
  // A read failure is carried into the same result type, so one branch reports both kinds of
  // failure.
  auto plain = packed ? gunzipBytes(*packed) : fail(packed.error());
  if (!plain) {
    report.faults.push_back(fmt::format("manifest.json.gz: {}", plain.error().text()));
  } else if (*plain != manifestBytes) {
    report.faults.push_back(
        "manifest.json.gz: does not unpack to manifest.json (a copy from another publish?)");
  } else {
    // Counted only when the copy matches manifest.json byte for byte.
    report.compressed += 1;
  }
}

}  // namespace

VerifyReport verifyFolder(const fs::path& dir, const std::optional<std::string>& publicKey) {
  VerifyReport report;
  auto bytes = readFile(dir / "manifest.json", 64 << 20);
  if (!bytes) {
    report.faults.push_back(fmt::format("manifest.json: {}", bytes.error().text()));
    return report;
  }
  auto parsed = manifest::parse(*bytes);
  if (!parsed) {
    report.faults.push_back(fmt::format("manifest.json: {}", parsed.error().text()));
    return report;
  }
  const manifest::Manifest& m = *parsed;
  // Both checks use the exact bytes read from disk, the same bytes that were parsed.
  verifySignature(dir, *bytes, publicKey, report);
  verifyCompressedManifest(dir, *bytes, report);
  Verifier v(dir);
  for (const manifest::File& f : m.files) {
    // An unchunked file is one object named by the file's own digest.
    if (f.chunks.empty()) {
      v.object(f.sha256, f.size, quote(f.path), nullptr);
      continue;
    }
    // Every chunk's bytes are fed into joined in manifest order, so joined should end as the whole
    // file's digest.
    Sha256 joined;
    bool allOk = true;
    for (std::size_t i = 0; i < f.chunks.size(); ++i) {
      const manifest::Chunk& c = f.chunks[i];
      std::string what = fmt::format("chunk {} of {}", i + 1, quote(f.path));
      // object is called before && is evaluated, so every chunk is still checked after one fails.
      allOk = v.object(c.sha256, c.size, what, &joined) && allOk;
      for (const manifest::Delta& d : c.deltas) v.delta(c, d, what);
    }
    // After a failed chunk, joined holds partial or wrong bytes, so comparing it would only add a
    // second fault with the same cause.
    if (allOk) {
      std::string got = toHex(joined.finish());
      if (got != f.sha256) {
        v.fault(fmt::format("{}: its chunks join to {}, not to the file's digest {}", quote(f.path),
                            got, f.sha256));
      }
    }
  }
  if (m.launcher)
    v.object(m.launcher->sha256, m.launcher->size, "the launcher executable", nullptr);
  report.faults.insert(report.faults.end(), v.faults.begin(), v.faults.end());
  report.objects = v.objects;
  report.bytes = v.bytes;
  // += keeps the count already added for manifest.json.gz.
  report.compressed += v.compressed;
  report.deltas = v.deltas;
  return report;
}

}  // namespace mk::release
