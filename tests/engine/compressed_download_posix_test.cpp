// Whole-file downloads of objects that the server hands out as gzip copies. Linux only for now:
// whether Wine's WinHTTP undoes "Content-Encoding: gzip" is not settled, and a transport that
// does not is safe anyway (the plain-byte check refuses what it hands on).
#include <filesystem>

#include "engine/download.hpp"
#include "engine/progress.hpp"
#include "engine/release_check.hpp"
#include "engine/signed_releases.hpp"
#include "engine_fixture.hpp"
#include "platform/http.hpp"
#include "release/gzip.hpp"
#include "support/readers.hpp"

namespace mk {
namespace {

// Servers that hand out objects/<sha256>.gz with "Content-Encoding: gzip" (nginx gzip_static).
class CompressedDownload : public test::EngineTest {
 protected:
  // Text shrinks under gzip, so counting compressed bytes would fall short of the plain size.
  const std::string plain = [] {
    std::string s;
    for (int i = 0; s.size() < 2000000; ++i) s += "line " + std::to_string(i % 977) + " of text\n";
    return s;
  }();
  manifest::File t;
  void SetUp() override {
    EngineTest::SetUp();
    t = wholeFile("docs/readme.txt", plain);
  }
  Error fetch() {
    Progress p = newProgress(engine(), t.size);
    Error err = downloadFile(t, p);
    got = p.got();
    return err;
  }
  std::vector<std::string> encodings() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.range + "|" + r.acceptEncoding);
    return out;
  }
  std::int64_t got = 0;
};

TEST_F(CompressedDownload, GzipCopyIsUnpackedCountedAndVerifiedInPlainBytes) {
  server.putCompressed("objects/" + t.sha256 + ".gz", plain);
  ASSERT_FALSE(fetch());
  EXPECT_EQ(readText(gamePath(t.path)), plain);
  EXPECT_EQ(got, t.size);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].acceptEncoding.find("gzip"), std::string::npos);
}

// publish --compress leaves manifest.json.gz beside manifest.json; the launcher gets the plain
// bytes, and the validators of the compressed copy answer the next check.
TEST_F(CompressedDownload, ManifestGzipCopyArrivesPlainAndIsAskedForConditionally) {
  const std::string manifest(test::kRelease2Manifest);
  server.setManifest(manifest);
  server.putCompressed("manifest.json.gz", manifest);
  ServerClient s = engine().server();
  auto first = fetchRelease(s, l->publisherKey, l->sequenceFloor);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->bytes, manifest);
  auto second = fetchRelease(s, l->publisherKey, l->sequenceFloor);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, manifest);
  EXPECT_TRUE(second->notModified);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].acceptEncoding.find("gzip"), std::string::npos);
  EXPECT_NE(log[1].ifNoneMatch, "");
}

TEST_F(CompressedDownload, GzipCopyOfOtherBytesIsRefusedAsDamaged) {
  std::string wrong = plain;
  wrong[1000] = '#';
  server.putCompressed("objects/" + t.sha256 + ".gz", wrong);
  EXPECT_EQ(fetch().text(), "downloaded file is damaged; run the launcher again");
  EXPECT_FALSE(std::filesystem::exists(gamePath(t.path)));
  EXPECT_FALSE(std::filesystem::exists(partPath(gamePath(t.path))));
}

// The transport undoes gzip as the body is read, in reads of any size: several members in a row
// are one body; a cut or damaged body is a read error after the bytes that decoded.
TEST_F(CompressedDownload, GzipBodiesAreUndoneAsReadOrRefused) {
  auto packed = [](std::string_view bytes) { return *release::gzipBytes(bytes); };
  const std::string whole = packed(plain);
  std::string badCheck = whole;
  badCheck[badCheck.size() - 6] ^= 0x01;  // in the trailer's CRC-32
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // the read's, after the request's prefix; empty: none
  } cases[] = {
      {"one member", whole, ""},
      {"two members", packed(plain.substr(0, 700000)) + packed(plain.substr(700000)), ""},
      {"cut short", whole.substr(0, whole.size() - 100), "the compressed body ends early"},
      {"bytes after the member", whole + "junk",
       "the compressed body is damaged (incorrect header check)"},
      {"a wrong check", badCheck, "the compressed body is damaged (incorrect data check)"},
  };
  http::Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.put("objects/" + t.sha256 + ".gz", c.body);
    auto req = http::newRequest(server.url() + "/objects/" + t.sha256);
    ASSERT_TRUE(req);
    auto r = client.send(*req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE((*r)->compressed());
    Error err;
    std::string got = test::readAll(**r, err, 7777);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(got == plain) << got.size() << " bytes";
    } else {
      EXPECT_TRUE(err.text().ends_with(": " + c.error)) << err.text();
      EXPECT_TRUE(plain.starts_with(got)) << got.size() << " bytes";
    }
  }
}

TEST_F(CompressedDownload, GzipAnsweredToARangeStartsTheObjectOverWhole) {
  server.putCompressed("objects/" + t.sha256 + ".gz", plain);
  server.compressAlways(true);
  for (bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "206 of the compressed bytes" : "200 with the compressed bytes");
    server.honourRanges(ranges);
    server.clearRequests();
    std::filesystem::create_directories(gamePath("docs"));
    ASSERT_FALSE(writeFile(partPath(gamePath(t.path)), plain.substr(0, 100000)));
    ASSERT_FALSE(fetch());
    EXPECT_EQ(readText(gamePath(t.path)), plain);
    // The range went without Accept-Encoding; the whole object with it.
    auto seen = encodings();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "bytes=100000-|");
    EXPECT_TRUE(seen[1].starts_with("|")) << seen[1];
    EXPECT_NE(seen[1].find("gzip"), std::string::npos);
    EXPECT_EQ(got, t.size);
  }
}

}  // namespace
}  // namespace mk
