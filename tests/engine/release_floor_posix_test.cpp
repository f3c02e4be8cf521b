// Signed releases whose launcher changes: the floor must hold from the launcher swap on, since a
// run that fails after the swap cannot put the old launcher back. Signed here with a key made for
// the test (signing needs the Linux build).
#include <gtest/gtest.h>

#include "base/signature.hpp"
#include "engine/engine_fixture.hpp"
#include "engine/release_check.hpp"
#include "engine/selfupdate.hpp"
#include "engine/update.hpp"
#include "platform/file.hpp"
#include "release/signing.hpp"

namespace mk {
namespace {

class LauncherReleases : public test::EngineTest {
 protected:
  const std::string launcherOne = "launcher of release 1";
  const std::string launcherTwo = "launcher of release 2";
  std::optional<release::SigningKey> key;

  void SetUp() override {
    EngineTest::SetUp();
    auto publicKey = release::generateSigningKey(l->base / "publisher.key");
    ASSERT_TRUE(publicKey) << publicKey.error().text();
    auto loaded = release::loadSigningKey(l->base / "publisher.key");
    ASSERT_TRUE(loaded) << loaded.error().text();
    key = std::move(*loaded);
    LauncherOptions o;
    o.url = server.url();
    o.exePath = exe();
    o.input = std::make_shared<test::StringReader>("");
    o.publisherKey = *publicKey;
    auto made = newLauncher(o);
    ASSERT_TRUE(made);
    l = std::move(*made);
    ASSERT_FALSE(writeFile(exe(), launcherOne));
    // The new launcher comes up and runs; this launcher then ends.
    processes.whileRunning = [this](const ProcessCommand&) { markLauncherUp(exe()); };
  }

  // Serves release `version` with its launcher and one game file, signed as sequence.
  void serve(std::uint64_t sequence, const std::string& version, const std::string& launcher,
             const std::string& game, bool gameObjectServed = true) {
    manifest::Manifest m;
    m.version = version;
    m.exe = "game.exe";
    m.launcher =
        manifest::Launcher{static_cast<std::int64_t>(launcher.size()), server.putObject(launcher)};
    m.files = {{"game.exe", static_cast<std::int64_t>(game.size()), sha256Hex(game), {}}};
    if (gameObjectServed) server.putObject(game);
    const std::string bytes = manifest::encode(m);
    auto signature = release::signManifest(*key, bytes, sequence);
    ASSERT_TRUE(signature) << signature.error().text();
    server.setManifest(bytes);
    server.put("manifest.sig", *signature);
  }
};

TEST_F(LauncherReleases, AnOlderReleaseAfterARunThatSwappedTheLauncherAndFailedIsRefused) {
  serve(1, "1.0", launcherOne, "one");
  ASSERT_FALSE(update(engine(), false).err);
  ASSERT_EQ(readText(l->sequenceFloor), "1\n");

  // Release 2: the launcher is swapped (console mode: the new one runs and fails on the game
  // object the server lacks, so it ends with code 1 and this one with it).
  serve(2, "2.0", launcherTwo, "two", /*gameObjectServed=*/false);
  processes.runResult = 1;
  UpdateResult swapped = update(engine(), false);
  ASSERT_TRUE(swapped.replaced);
  EXPECT_EQ(swapped.exitCode, 1);
  EXPECT_EQ(readText(exe()), launcherTwo);
  EXPECT_EQ(readText(l->sequenceFloor), "2\n");

  // The next start runs release 2's launcher; its own run fails on the missing object, and the
  // floor already holds.
  resetUI();
  UpdateResult failed = update(engine(), false);
  ASSERT_TRUE(failed.err);
  EXPECT_FALSE(failed.replaced);
  EXPECT_EQ(readText(l->sequenceFloor), "2\n");

  // A mirror serves release 1 again: refused, and release 2's launcher stays.
  serve(1, "1.0", launcherOne, "one");
  server.clearRequests();
  UpdateResult replayed = update(engine(), false);
  EXPECT_EQ(replayed.err.text(), std::string(kReleaseRefused) + ": " + std::string(kReleaseOlder));
  EXPECT_FALSE(replayed.replaced);
  EXPECT_EQ(readText(exe()), launcherTwo);
  EXPECT_TRUE(objectRequests().empty());
}

TEST_F(LauncherReleases, AFloorThatCannotBeWrittenStopsTheRunBeforeTheSwap) {
  serve(1, "1.0", launcherOne, "one");
  ASSERT_FALSE(update(engine(), false).err);
  // A folder in the floor file's place: no file can be renamed over it.
  ASSERT_FALSE(removeFile(l->sequenceFloor));
  ASSERT_FALSE(makeDirs(l->sequenceFloor));

  serve(2, "2.0", launcherTwo, "two");
  UpdateResult r = update(engine(), false);
  EXPECT_TRUE(r.err.text().starts_with(kFloorNotRecorded)) << r.err.text();
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(readText(exe()), launcherOne);
  EXPECT_TRUE(processes.ran().empty());
  EXPECT_FALSE(statFile(exe().string() + ".starting"));
  // Nor was the game touched: release 1 is still the installed one.
  EXPECT_EQ(readText(gamePath("game.exe")), "one");
  auto installed = l->installed();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, "1.0");
}

TEST_F(LauncherReleases, AFloorThatCannotBeWrittenStopsTheRunBeforeTheGameChanges) {
  serve(1, "1.0", launcherOne, "one");
  ASSERT_FALSE(update(engine(), false).err);
  ASSERT_FALSE(removeFile(l->sequenceFloor));
  ASSERT_FALSE(makeDirs(l->sequenceFloor));

  // Same launcher, new game: the removal of .installed.json is the first change.
  serve(2, "2.0", launcherOne, "two");
  UpdateResult r = update(engine(), false);
  EXPECT_TRUE(r.err.text().starts_with(kFloorNotRecorded)) << r.err.text();
  EXPECT_EQ(readText(gamePath("game.exe")), "one");
  auto installed = l->installed();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, "1.0");
}

}  // namespace
}  // namespace mk
