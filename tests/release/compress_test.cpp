// gzip copies of objects: written by publish --compress, checked by verify.
#include <gtest/gtest.h>

#include <sstream>

#include "base/clock.hpp"
#include "base/sha256.hpp"
#include "manifest/manifest.hpp"
#include "platform/file.hpp"
#include "release/commands.hpp"
#include "release/fixture.hpp"
#include "release/gzip.hpp"
#include "release/publish.hpp"
#include "release/verify.hpp"
#include "support/readers.hpp"

namespace mk::release::test {
namespace {

// Text that gzip shrinks well, and varied enough to be cut into several chunks.
std::string text(std::size_t n, std::uint64_t seed) {
  static const char* kWords[] = {"sword ",  "shield ", "potion ", "dragon ", "\n",   "quest ",
                                 "tavern ", "gold ",   "north ",  "river ",  "keep "};
  std::string out;
  std::uint64_t x = seed;
  while (out.size() < n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    out += kWords[(x >> 33) % std::size(kWords)];
  }
  out.resize(n);
  return out;
}

class CompressTest : public ReleaseTest {
 protected:
  // Compressed copies sit in the objects folder under the plain object's digest plus ".gz", so a
  // file's or chunk's manifest digest is enough to find its copy.
  fs::path out() const { return root_ / "download"; }
  fs::path gz(std::string_view digest) const {
    return out() / "objects" / (std::string(digest) + ".gz");
  }

  // Unpacks the whole copy into memory. Open and unpack failures are recorded with EXPECT, not
  // ASSERT, so the test goes on and compares whatever text came out.
  std::string gunzipped(const fs::path& path) {
    auto f = File::open(path, File::Mode::Read);
    EXPECT_TRUE(f);
    mk::test::StringWriter plain;
    Error err = gunzip(*f, plain);
    EXPECT_FALSE(err) << err.text();
    return plain.text;
  }

  // Runs a command line through runCommand, as the tool itself would, with stdout and stderr
  // captured. The two are joined so that a bad exit code can print everything the tool said.
  std::string runTool(std::vector<std::string> args, int& code) {
    std::ostringstream o, e;
    Console io{o, e, false, nullptr, systemClock()};
    code = runCommand(args, io);
    return o.str() + e.str();
  }

  // Publishes root_/game as version 1 with readme.txt as the exe. Files of 1 MiB or more are cut
  // into chunks, and --compress is on. The written manifest is then parsed back.
  manifest::Manifest publishCompressed() {
    int code = -1;
    std::string said = runTool(
        {"publish", "--game", (root_ / "game").string(), "--out", out().string(), "--version", "1",
         "--exe", "readme.txt", "--chunk-threshold", "1MiB", "--compress"},
        code);
    EXPECT_EQ(code, 0) << said;
    auto m = manifest::parse(slurp(out() / "manifest.json"));
    EXPECT_TRUE(m);
    return *m;
  }
};

TEST_F(CompressTest, CopiesOnlyWhatShrinksByATenthAndTheyUnpackToTheObject) {
  // The readme is 100000 bytes, below the 1 MiB threshold, so it is stored whole. The 3 MiB
  // big.txt is chunked. data.bin is random, so it should get no copy at all.
  const std::string readme = text(100000, 1), data = noise(200000, 3);
  // Random letters of a 16-letter alphabet: gzip saves about a third, and the chunker finds its
  // usual cut points, which repeating text would not give it.
  std::string big = noise(3 << 20, 2);
  // Keeping the low four bits maps each random byte to one of the sixteen letters 'a' to 'p'.
  for (char& c : big) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 15));
  put(root_ / "game" / "readme.txt", readme);
  put(root_ / "game" / "big.txt", big);
  put(root_ / "game" / "data.bin", data);
  manifest::Manifest m = publishCompressed();

  for (const manifest::File& f : m.files) {
    SCOPED_TRACE(f.path);
    if (f.path == "data.bin") {
      EXPECT_FALSE(fs::exists(gz(f.sha256)));  // random bytes do not shrink
      continue;
    }
    std::string plain;
    if (f.chunks.empty()) {
      plain = gunzipped(gz(f.sha256));
      // A whole file has one copy, which must be at most half the plain size. For example, the
      // 100000-byte readme must pack to 50000 bytes or less.
      EXPECT_LE(fs::file_size(gz(f.sha256)) * 2, static_cast<std::uintmax_t>(f.size));
    } else {
      // A chunked file has one copy per chunk. Unpacking them in manifest order and joining the
      // results must rebuild the whole file.
      EXPECT_GE(f.chunks.size(), 2u);
      for (const auto& c : f.chunks) plain += gunzipped(gz(c.sha256));
    }
    EXPECT_EQ(sha256Hex(plain), f.sha256);  // digests stay those of the plain bytes
  }
  // No temporary is left beside the objects.
  for (const auto& e : fs::directory_iterator(out() / "objects")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
  }
  int code = -1;
  std::string said = runTool({"verify", out().string()}, code);
  EXPECT_EQ(code, 0) << said;
  // verify must exit with 0 and mention gzip copies somewhere in its joined output.
  EXPECT_NE(said.find("gzip copies"), std::string::npos) << said;
}

TEST_F(CompressTest, VerifyRefusesCopiesThatDoNotUnpackToTheirObject) {
  const std::string readme = text(50000, 4);
  put(root_ / "game" / "readme.txt", readme);
  manifest::Manifest m = publishCompressed();
  // readme.txt is the only file and is under the threshold, so its digest names the single object
  // whose copy is tampered with below.
  const std::string digest = m.files[0].sha256.str();
  const std::string packed = slurp(gz(digest));
  const std::string name = "objects/" + digest + ".gz: ";

  // Packs bytes with the same gzip routine. The first two cases are therefore well-formed streams
  // that only carry the wrong content.
  auto packedOf = [](const std::string& plain) {
    mk::test::StringReader in(plain);
    mk::test::StringWriter out;
    EXPECT_TRUE(gzip(in, out));
    return out.text;
  };
  std::string other = readme;
  // Flipping the low bit of one byte keeps the length the same but changes the digest, and verify
  // must print the new digest.
  other[100] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::string fault;  // the start of the line verify prints
  } cases[] = {
      {"other content", packedOf(other),
       name + "unpacks to content that hashes to " + sha256Hex(other)},
      {"a byte short", packedOf(readme.substr(1)), name + "unpacks to content that hashes to"},
      {"cut short", packed.substr(0, packed.size() / 2), name + "the gzip stream is cut short"},
      {"trailing bytes", packed + "x", name + "data after the end of the gzip stream"},
      {"not gzip", readme, name + "not a valid gzip stream"},
  };
  // Each case overwrites the same copy in turn. There must be exactly one fault, and rfind at
  // position 0 returns 0 only when the fault line starts with the expected text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(gz(digest), c.bytes);
    VerifyReport r = verifyFolder(out());
    ASSERT_EQ(r.faults.size(), 1u);
    EXPECT_EQ(r.faults[0].rfind(c.fault, 0), 0u) << r.faults[0];
  }
}

// The manifest's gzip copy: what nginx's gzip_static hands to clients that accept gzip, so it
// must always be the current manifest.
TEST_F(CompressTest, TheManifestGetsAGzipCopyThatVerifyChecksAndAPlainPublishRemoves) {
  put(root_ / "game" / "readme.txt", text(5000, 5));
  for (int i = 0; i < 40; ++i) {
    // Forty small similar files make the manifest JSON repetitive enough to pack to under half its
    // size.
    put(root_ / "game" / "data" / ("part" + std::to_string(i) + ".txt"), text(100, i));
  }
  publishCompressed();
  const std::string manifestBytes = slurp(out() / "manifest.json");
  EXPECT_EQ(gunzipped(out() / "manifest.json.gz"), manifestBytes);
  EXPECT_LT(fs::file_size(out() / "manifest.json.gz") * 2, manifestBytes.size());
  EXPECT_TRUE(verifyFolder(out()).faults.empty());

  // A valid gzip stream of the manifest plus one space: it unpacks cleanly but no longer matches
  // manifest.json.
  auto stale = gzipBytes(manifestBytes + " ");
  ASSERT_TRUE(stale);
  put(out() / "manifest.json.gz", *stale);
  VerifyReport r = verifyFolder(out());
  ASSERT_EQ(r.faults.size(), 1u);
  EXPECT_EQ(r.faults[0].rfind("manifest.json.gz: does not unpack to manifest.json", 0), 0u)
      << r.faults[0];

  // Publishing version 2 without --compress must delete the manifest copy rather than leave a
  // mismatched one, and the folder must still verify.
  int code = -1;
  std::string said = runTool({"publish", "--game", (root_ / "game").string(), "--out",
                              out().string(), "--version", "2", "--exe", "readme.txt"},
                             code);
  ASSERT_EQ(code, 0) << said;
  EXPECT_FALSE(fs::exists(out() / "manifest.json.gz"));
  EXPECT_TRUE(verifyFolder(out()).faults.empty());
}

}  // namespace
}  // namespace mk::release::test
