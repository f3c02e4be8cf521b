/*
 * Tests that update installs a release only when manifest.sig vouches for the manifest bytes under
 * the launcher's publisher key, and that it records each accepted release's sequence in the floor
 * file. The SignedReleases fixture serves both game objects up front and builds a launcher with
 * the test key. Each test then picks a manifest and signature with serve() and calls update. The
 * refusal test installs release 2 once, then runs every bad case against that state and checks
 * that files, record and floor stay as they were. The last test works on the floor file directly.
 */
#include "engine/release_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/signature.hpp"
#include "engine/update.hpp"
#include "engine_fixture.hpp"
#include "engine/signed_releases.hpp"
#include "platform/file.hpp"

namespace mk {
namespace {

// Another publisher's key: a valid P-256 point that signed none of the releases here.
constexpr std::string_view kOtherKey =
    "04cff3b378b47417bca8c66c26049261ff130258cc6de272f20223cb200090ace0ab884bc621cfb9478347526705"
    "fa46d0c8bf7a224b0bfc134edb6070e50d1e40";

class SignedReleases : public test::EngineTest {
 protected:
  // Both objects are served before any manifest, so a refusal can only come from the release check
  // and never from a missing object.
  void SetUp() override {
    EngineTest::SetUp();
    server.putObject("one");
    server.putObject("two");
    l = keyed(test::kTestPublisherKey);
  }

  // Builds a fresh launcher for the given key. On failure it records the failure and returns
  // nullptr, since a fatal ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<Launcher> keyed(std::string_view key) {
    LauncherOptions o;
    o.url = server.url();
    o.exePath = exe();
    o.input = std::make_shared<test::StringReader>("");
    o.publisherKey = std::string(key);
    auto made = newLauncher(o);
    EXPECT_TRUE(made);
    return made ? std::move(*made) : nullptr;
  }

  // The manifest and its manifest.sig always change together, so a case cannot pair a new manifest
  // with a stale signature by accident.
  void serve(std::string_view manifest, std::string_view signature) {
    server.setManifest(std::string(manifest));
    server.put("manifest.sig", std::string(signature));
  }

  int objectsFetched() const { return static_cast<int>(objectRequests().size()); }
};

TEST_F(SignedReleases, InstallsASignedReleaseAndRecordsItsSequence) {
  serve(test::kRelease1Manifest, test::kRelease1Signature);
  UpdateResult r = update(engine(), false);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(readText(gamePath("game.exe")), "one");
  // The floor file holds the accepted sequence in decimal with a newline; release 1's signature
  // file carries sequence 1.
  EXPECT_EQ(readText(l->sequenceFloor), "1\n");

  serve(test::kRelease2Manifest, test::kRelease2Signature);
  r = update(engine(), false);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(readText(gamePath("game.exe")), "two");
  EXPECT_EQ(readText(l->sequenceFloor), "2\n");

  // Release 2 again (its sequence equals the floor) is accepted: nothing to do.
  r = update(engine(), false);
  EXPECT_FALSE(r.err) << r.err.text();
}

// Every refusal leaves release 2 installed and fetches no object.
TEST_F(SignedReleases, RefusesWhatTheKeyDoesNotVouchForAndKeepsTheInstalledRelease) {
  serve(test::kRelease2Manifest, test::kRelease2Signature);
  ASSERT_FALSE(update(engine(), false).err);
  // Snapshot of the record, compared after every refused case.
  const std::string installedBefore = readText(l->base / ".installed.json");

  std::string tampered(test::kRelease2Manifest);
  // The first quoted "2.0" is the top-level version, and 5 is the length of "\"2.0\"", so one byte
  // changes while the signature stays the same.
  tampered.replace(tampered.find("\"2.0\""), 5, "\"2.1\"");
  // Every expected error is this prefix, then ": ", then the reason.
  const std::string refused(kReleaseRefused);
  struct Case {
    std::string what;
    std::string manifest;
    std::optional<std::string> signature;  // nullopt: no manifest.sig on the server
    std::string_view key;
    std::string error;
  } cases[] = {
      {"manifest changed after signing", tampered, std::string(test::kRelease2Signature),
       test::kTestPublisherKey, refused + ": " + std::string(kSignatureMismatch)},
      {"signature of another release", std::string(test::kRelease2Manifest),
       std::string(test::kRelease1Signature), test::kTestPublisherKey,
       refused + ": " + std::string(kSignatureMismatch)},
      {"launcher built with another key", std::string(test::kRelease2Manifest),
       std::string(test::kRelease2Signature), kOtherKey,
       refused + ": " + std::string(kSignatureMismatch)},
      {"no signature file", std::string(test::kRelease2Manifest), std::nullopt,
       test::kTestPublisherKey, refused + ": " + std::string(kSignatureDamaged)},
      {"damaged signature file", std::string(test::kRelease2Manifest),
       std::string(test::kRelease2Signature.substr(0, 40)), test::kTestPublisherKey,
       refused + ": " + std::string(kSignatureDamaged)},
      {"older release replayed", std::string(test::kRelease1Manifest),
       std::string(test::kRelease1Signature), test::kTestPublisherKey,
       refused + ": " + std::string(kReleaseOlder)},
  };
  // Each case clears the request log, swaps the served files and rebuilds the launcher with the
  // case's key.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.clearRequests();
    server.setManifest(c.manifest);
    if (c.signature) {
      server.put("manifest.sig", *c.signature);
    } else {
      // A 404 stands for an absent signature file, and the expected error counts it as damaged
      // rather than mismatched.
      server.addFault("manifest.sig", {.kind = test::Fault::Kind::Status, .status = 404});
    }
    l = keyed(c.key);
    UpdateResult r = update(engine(), false);
    EXPECT_EQ(r.err.text(), c.error);
    // A refused manifest is not handed back to the caller.
    EXPECT_FALSE(r.manifest);
    // The refusal comes before any object is fetched.
    EXPECT_EQ(objectsFetched(), 0);
    EXPECT_EQ(readText(gamePath("game.exe")), "two");
    EXPECT_EQ(readText(l->base / ".installed.json"), installedBefore);
    // A refusal leaves the floor at 2 and never lowers it.
    EXPECT_EQ(readText(l->sequenceFloor), "2\n");
    auto installed = l->installed();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->version, "2.0");
  }
}

TEST(SequenceFloor, ReadsMissingOrDamagedAsZeroAndNeverLowers) {
  test::TempDir dir;
  const std::filesystem::path floor = dir / ".release-sequence";
  EXPECT_EQ(readSequenceFloor(floor), 0u);
  // The twenty nines exceed the 64-bit maximum of 18446744073709551615, so an overflow reads as 0,
  // like junk, a sign or trailing letters.
  for (std::string_view text : {"", "x", "-3\n", "12ab\n", "99999999999999999999\n"}) {
    ASSERT_FALSE(writeFile(floor, text));
    EXPECT_EQ(readSequenceFloor(floor), 0u) << text;
  }
  ASSERT_FALSE(raiseSequenceFloor(floor, 7));
  // Raising to 3 over 7 leaves 7: the floor is only ever written higher.
  ASSERT_FALSE(raiseSequenceFloor(floor, 3));
  EXPECT_EQ(readSequenceFloor(floor), 7u);
  ASSERT_FALSE(raiseSequenceFloor(floor, 18446744073709551615u));
  EXPECT_EQ(readSequenceFloor(floor), 18446744073709551615u);
}

}  // namespace
}  // namespace mk
