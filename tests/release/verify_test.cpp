#include "release/verify.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/clock.hpp"
#include "manifest/manifest.hpp"
#include "release/commands.hpp"
#include "release/fixture.hpp"
#include "release/publish.hpp"

namespace mk::release::test {
namespace {

class VerifyTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    put(root_ / "game" / "game.exe", "exe");
    put(root_ / "game" / "big.pak", noise(6 << 20, 5));
    put(root_ / "launcher.exe", "launcher");
    PublishOptions o;
    o.game = root_ / "game";
    o.out = out();
    o.version = "1.0";
    o.exe = "game.exe";
    o.chunkThreshold = 1 << 20;
    o.launcher = root_ / "launcher.exe";
    ASSERT_TRUE(publish(o, nullptr));
    auto m = manifest::parse(slurp(out() / "manifest.json"));
    ASSERT_TRUE(m);
    m_ = *m;
  }
  fs::path out() const { return root_ / "download"; }
  fs::path object(std::string_view digest) const { return out() / "objects" / digest; }

  int runVerify(std::string& stdoutText) {
    std::ostringstream o, e;
    Console io{o, e, false, nullptr, systemClock()};
    std::vector<std::string> args{"verify", out().string()};
    int code = runCommand(args, io);
    stdoutText = o.str();
    return code;
  }

  manifest::Manifest m_;
};

TEST_F(VerifyTest, SoundFolderPasses) {
  std::string text;
  EXPECT_EQ(runVerify(text), 0);
  // The chunks of big.pak, game.exe and the launcher.
  std::string want = "ok: " + std::to_string(m_.files[0].chunks.size() + 2) + " objects";
  EXPECT_EQ(text.rfind(want, 0), 0u) << text;
}

TEST_F(VerifyTest, DamagedAndMissingObjectsAreEachReportedOnALine) {
  const auto& chunks = m_.files[0].chunks;  // big.pak sorts first
  ASSERT_GE(chunks.size(), 2u);
  std::string damaged = slurp(object(chunks[0].sha256));
  damaged[100] ^= 1;
  put(object(chunks[0].sha256), damaged);
  fs::remove(object(m_.files[1].sha256));         // game.exe
  put(object(m_.launcher->sha256), "launcher+");  // right content digest no more, wrong size

  VerifyReport r = verifyFolder(out());
  ASSERT_EQ(r.faults.size(), 3u) << ::testing::PrintToString(r.faults);
  EXPECT_EQ(r.faults[0].rfind("objects/" + chunks[0].sha256 + ": content hashes to ", 0), 0u)
      << r.faults[0];
  EXPECT_NE(r.faults[0].find("(chunk 1 of \"big.pak\")"), std::string::npos) << r.faults[0];
  EXPECT_EQ(r.faults[1].rfind("objects/" + m_.files[1].sha256 + ": missing (\"game.exe\")", 0), 0u)
      << r.faults[1];
  EXPECT_NE(r.faults[2].find("(the launcher executable)"), std::string::npos) << r.faults[2];

  std::string text;
  EXPECT_EQ(runVerify(text), 1);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(VerifyTest, ChunksThatDoNotJoinToTheFileAreReported) {
  // A manifest whose chunk list adds up but whose whole-file digest names other content.
  manifest::Manifest m = m_;
  m.files[0].sha256 = std::string(64, 'a');
  put(out() / "manifest.json", manifest::encode(m));
  VerifyReport r = verifyFolder(out());
  ASSERT_EQ(r.faults.size(), 1u) << ::testing::PrintToString(r.faults);
  EXPECT_NE(r.faults[0].find("\"big.pak\": its chunks join to"), std::string::npos);
}

TEST_F(VerifyTest, DeltasThatDoNotRebuildTheirChunkAreReported) {
  std::string big = slurp(root_ / "game" / "big.pak");
  big.insert(3 << 20, "a few new bytes");
  put(root_ / "game" / "big.pak", big);
  PublishOptions o;
  o.game = root_ / "game";
  o.out = out();
  o.version = "1.1";
  o.exe = "game.exe";
  o.chunkThreshold = 1 << 20;
  ASSERT_TRUE(publish(o, nullptr));
  auto m = manifest::parse(slurp(out() / "manifest.json"));
  ASSERT_TRUE(m);
  std::vector<std::pair<const manifest::Chunk*, std::size_t>> withDelta;  // chunk, its number
  for (std::size_t i = 0; i < m->files[0].chunks.size(); ++i) {
    if (!m->files[0].chunks[i].deltas.empty()) withDelta.emplace_back(&m->files[0].chunks[i], i);
  }
  ASSERT_GE(withDelta.size(), 1u);
  VerifyReport sound = verifyFolder(out());
  EXPECT_TRUE(sound.faults.empty()) << ::testing::PrintToString(sound.faults);
  EXPECT_EQ(sound.deltas, std::ssize(withDelta));

  const auto& [c, i] = withDelta[0];
  fs::path path = object(manifest::deltaObjectName(c->sha256, c->deltas[0].base));
  std::string what = " (delta for chunk " + std::to_string(i + 1) + " of \"big.pak\")";
  std::string name = "objects/" + manifest::deltaObjectName(c->sha256, c->deltas[0].base);
  std::string good = slurp(path);
  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 0x10;
  put(path, damaged);
  VerifyReport r = verifyFolder(out());
  ASSERT_EQ(r.faults.size(), 1u) << ::testing::PrintToString(r.faults);
  EXPECT_EQ(r.faults[0].rfind(name + ": the delta is damaged: ", 0), 0u) << r.faults[0];
  EXPECT_TRUE(r.faults[0].ends_with(what)) << r.faults[0];

  put(path, good + "x");
  r = verifyFolder(out());
  ASSERT_EQ(r.faults.size(), 1u) << ::testing::PrintToString(r.faults);
  EXPECT_EQ(r.faults[0], name + ": " + std::to_string(good.size() + 1) + " bytes, but chunk " +
                             std::to_string(i + 1) + " of \"big.pak\" says " +
                             std::to_string(good.size()));

  fs::remove(path);
  r = verifyFolder(out());
  ASSERT_EQ(r.faults.size(), 1u) << ::testing::PrintToString(r.faults);
  EXPECT_EQ(r.faults[0].rfind(name + ": missing (delta for chunk ", 0), 0u) << r.faults[0];
}

TEST_F(VerifyTest, ManifestThatFailsTheLaunchersCheckIsAFault) {
  put(out() / "manifest.json", R"({"version":"1","exe":"../x","files":[]})");
  VerifyReport r = verifyFolder(out());
  ASSERT_EQ(r.faults.size(), 1u);
  EXPECT_EQ(r.faults[0], "manifest.json: unsafe exe path: \"../x\"");
  fs::remove(out() / "manifest.json");
  r = verifyFolder(out());
  ASSERT_EQ(r.faults.size(), 1u);
  EXPECT_EQ(r.faults[0].rfind("manifest.json: ", 0), 0u);
}

}  // namespace
}  // namespace mk::release::test
