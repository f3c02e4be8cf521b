// The publisher's signing as the command line offers it: keygen, publish --sign, verify --key.
#include <gtest/gtest.h>

#include <sstream>

#include "base/signature.hpp"
#include "base/text.hpp"
#include "release/commands.hpp"
#include "release/fixture.hpp"
#ifndef _WIN32
#include "support/owner_only.hpp"
#endif

namespace mk::release {
namespace {

namespace fs = std::filesystem;
using test::put;
using test::ReleaseTest;
using test::slurp;

struct Outcome {
  int code;
  std::string out, err;
};

class SignedPublish : public ReleaseTest {
 protected:
  Outcome run(std::vector<std::string> args) {
    std::ostringstream o, e;
    Console io{o, e, false, nullptr, systemClock()};
    int code = runCommand(args, io);
    return {code, o.str(), e.str()};
  }
  Outcome publish(const std::string& version, const std::string& key = "") {
    std::vector<std::string> args{"publish", "--game", (root_ / "game").string(),
                                  "--out",   dl(),     "--version",
                                  version,   "--exe",  "game.exe"};
    if (!key.empty()) {
      args.push_back("--sign");
      args.push_back(key);
    }
    return run(args);
  }
  std::string dl() const { return (root_ / "dl").string(); }
  std::string keyPath(const char* name) const { return (root_ / "keys" / name).string(); }
  std::string publicKey(const char* name) const { return keyPath(name) + ".pub"; }
};

TEST_F(SignedPublish, KeygenPublishAndVerifyWorkTogether) {
  put(root_ / "game" / "game.exe", "one");
  fs::create_directories(root_ / "keys");
  Outcome made = run({"keygen", keyPath("release.pem")});
  ASSERT_EQ(made.code, 0) << made.err;
#ifndef _WIN32
  EXPECT_TRUE(mk::test::ownerOnly(keyPath("release.pem")));
#endif
  const std::string pub(trimSpace(slurp(publicKey("release.pem"))));
  EXPECT_NE(made.out.find(pub), std::string::npos);

  Outcome first = publish("1.0", keyPath("release.pem"));
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("signed as release 1\n"), std::string::npos) << first.out;
  put(root_ / "game" / "game.exe", "two");
  Outcome second = publish("2.0", keyPath("release.pem"));
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find("signed as release 2\n"), std::string::npos) << second.out;

  // The signature holds for the manifest's exact bytes, as launchers check it; the key may be
  // given as its file or its text.
  auto checked = checkSignature(pub, slurp(root_ / "dl" / "manifest.json"),
                                slurp(root_ / "dl" / "manifest.sig"));
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->sequence, 2u);
  for (const std::string& key : {publicKey("release.pem"), pub}) {
    Outcome v = run({"verify", dl(), "--key", key});
    EXPECT_EQ(v.code, 0) << v.out << v.err;
    EXPECT_NE(v.out.find(", signed release 2\n"), std::string::npos) << v.out;
  }
}

TEST_F(SignedPublish, RefusesWhatWouldLeaveLaunchersWithABadPair) {
  put(root_ / "game" / "game.exe", "one");
  fs::create_directories(root_ / "keys");
  ASSERT_EQ(run({"keygen", keyPath("release.pem")}).code, 0);
  ASSERT_EQ(run({"keygen", keyPath("other.pem")}).code, 0);
  ASSERT_EQ(publish("1.0", keyPath("release.pem")).code, 0);
  const std::string manifest = slurp(root_ / "dl" / "manifest.json");
  const std::string signature = slurp(root_ / "dl" / "manifest.sig");

  // Unsigned over a signed folder, or signed with another key: nothing is written.
  Outcome plain = publish("2.0");
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("releases are signed"), std::string::npos) << plain.err;
  Outcome foreign = publish("2.0", keyPath("other.pem"));
  EXPECT_EQ(foreign.code, 1);
  EXPECT_NE(foreign.err.find(kSignatureMismatch), std::string::npos) << foreign.err;
  EXPECT_EQ(slurp(root_ / "dl" / "manifest.json"), manifest);
  EXPECT_EQ(slurp(root_ / "dl" / "manifest.sig"), signature);

  // verify finds a manifest changed after signing, a foreign key and a damaged file.
  struct Case {
    std::string what;
    std::string manifest, signature, key;
    std::string fault;
  } cases[] = {
      {"changed manifest", manifest + " ", signature, publicKey("release.pem"),
       "manifest.sig: " + std::string(kSignatureMismatch)},
      {"another key", manifest, signature, publicKey("other.pem"),
       "manifest.sig: " + std::string(kSignatureMismatch)},
      {"damaged signature", manifest, signature.substr(0, 20), publicKey("release.pem"),
       "manifest.sig: " + std::string(kSignatureDamaged)},
      {"damaged signature, no key given", manifest, signature.substr(0, 20), "",
       "manifest.sig: " + std::string(kSignatureDamaged)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(root_ / "dl" / "manifest.json", c.manifest);
    put(root_ / "dl" / "manifest.sig", c.signature);
    std::vector<std::string> args{"verify", dl()};
    if (!c.key.empty()) args.insert(args.end(), {"--key", c.key});
    Outcome v = run(args);
    EXPECT_EQ(v.code, 1);
    EXPECT_NE(v.out.find(c.fault + "\n"), std::string::npos) << v.out;
  }
}

}  // namespace
}  // namespace mk::release
