#include "engine/kept_release.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.hpp"
#include "engine/release_check.hpp"
#include "engine/signed_releases.hpp"
#include "engine/update.hpp"
#include "engine_fixture.hpp"
#include "platform/file.hpp"

namespace mk {
namespace {

class ConditionalFetch : public test::EngineTest {
 protected:
  Result<FetchedRelease> check() {
    ServerClient s = engine().server();
    return fetchRelease(s, l->publisherKey, l->sequenceFloor);
  }
  std::filesystem::path keptFile() const { return l->base / std::string(kKeptReleaseName); }
  // The requests for one document, in order.
  std::vector<test::RecordedRequest> requestsFor(std::string_view path) const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::vector<test::RecordedRequest> manifestRequests() const {
    return requestsFor("/manifest.json");
  }
};

TEST_F(ConditionalFetch, AnUnchangedManifestComesFromTheKeptCopyAndAChangedOneFromTheServer) {
  server.setManifest("release one");
  auto first = check();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->bytes, "release one");
  EXPECT_FALSE(first->notModified);

  auto second = check();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->bytes, "release one");
  EXPECT_TRUE(second->notModified);

  server.setManifest("release two");
  auto third = check();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->bytes, "release two");
  EXPECT_FALSE(third->notModified);
  auto fourth = check();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->bytes, "release two");
  EXPECT_TRUE(fourth->notModified);

  auto log = manifestRequests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].ifNoneMatch, "");
  EXPECT_EQ(log[0].ifModifiedSince, "");
  // The validators of the answer before, both of them, and the no-cache request all the same.
  for (int i : {1, 2, 3}) {
    EXPECT_NE(log[i].ifNoneMatch, "") << i;
    EXPECT_NE(log[i].ifModifiedSince, "") << i;
    EXPECT_EQ(log[i].cacheControl, "no-cache") << i;
  }
  EXPECT_EQ(log[1].ifNoneMatch, log[2].ifNoneMatch);
  EXPECT_NE(log[3].ifNoneMatch, log[2].ifNoneMatch);
}

// The window's timed re-check and the console both go through the update run.
TEST_F(ConditionalFetch, TheUpdateRunAsksConditionally) {
  server.putObject("one");
  server.setManifest(std::string(test::kRelease1Manifest));
  ASSERT_FALSE(update(engine(), false).err);
  UpdateResult again = update(engine(), true);
  ASSERT_FALSE(again.err) << again.err.text();
  ASSERT_TRUE(again.manifest);
  EXPECT_EQ(again.manifest->version, "1.0");
  auto log = manifestRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].ifNoneMatch, "");
  EXPECT_EQ(readText(gamePath("game.exe")), "one");
}

// Whatever is wrong with the kept copy, the check asks plainly, gets the server's manifest and
// keeps it anew.
TEST_F(ConditionalFetch, AnyDoubtAboutTheKeptCopyMeansAPlainRequest) {
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> spoil;
  } cases[] = {
      {"a byte of the manifest changed",
       [](const std::filesystem::path& f) {
         std::string t = *readFile(f);
         t[t.size() - 3] ^= 0x20;
         ASSERT_FALSE(writeFile(f, t));
       }},
      {"cut short",
       [](const std::filesystem::path& f) {
         std::string t = *readFile(f);
         ASSERT_FALSE(writeFile(f, t.substr(0, t.size() - 1)));
       }},
      {"header damaged",
       [](const std::filesystem::path& f) {
         std::string t = *readFile(f);
         t.erase(t.find("}\n"), 1);
         ASSERT_FALSE(writeFile(f, t));
       }},
      {"another format",
       [](const std::filesystem::path& f) {
         std::string t = *readFile(f);
         t.replace(t.find("\"format\":1"), 10, "\"format\":2");
         ASSERT_FALSE(writeFile(f, t));
       }},
      {"empty", [](const std::filesystem::path& f) { ASSERT_FALSE(writeFile(f, "")); }},
      {"from another download folder",
       [](const std::filesystem::path& f) {
         auto kept = readKeptRelease(f);
         ASSERT_TRUE(kept);
         kept->folder = "https://elsewhere.example/game";
         ASSERT_FALSE(writeKeptRelease(f, *kept));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.setManifest("the release " + c.what);
    ASSERT_TRUE(check());
    ASSERT_TRUE(readKeptRelease(keptFile()));
    c.spoil(keptFile());
    server.clearRequests();
    auto got = check();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->bytes, "the release " + c.what);
    EXPECT_FALSE(got->notModified);
    auto log = manifestRequests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].ifNoneMatch, "");
    EXPECT_EQ(log[0].ifModifiedSince, "");
    auto kept = readKeptRelease(keptFile());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->manifest, "the release " + c.what);
  }
}

TEST_F(ConditionalFetch, AServerWithoutValidatorsIsAskedPlainlyAndNothingIsKept) {
  server.setManifest("with validators");
  ASSERT_TRUE(check());
  ASSERT_TRUE(readKeptRelease(keptFile()));

  server.sendValidators(false);
  server.setManifest("without validators");
  for (int i = 0; i < 2; ++i) {
    auto got = check();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->bytes, "without validators");
    EXPECT_FALSE(got->notModified);
  }
  // The copy kept under the old validators is gone: it could only mislead.
  EXPECT_FALSE(statFile(keptFile()));
  auto log = manifestRequests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].ifNoneMatch, "");
}

TEST_F(ConditionalFetch, A304ToAPlainRequestIsAnError) {
  server.setManifest("release");
  server.addFault("manifest.json", {.kind = test::Fault::Kind::Status, .status = 304});
  auto got = check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "download server answered 304 Not Modified");
}

// A stored password the server no longer takes: the prompt comes, and the request after it
// still asks conditionally, so the 304 spares the manifest.
TEST_F(ConditionalFetch, HoldsThroughThePasswordExchange) {
  server.requirePassword("old");
  server.setManifest("protected release");
  fakeUI.answers = {"old"};
  ASSERT_TRUE(check());
  server.requirePassword("new");
  fakeUI.answers = {"new"};
  server.clearRequests();
  auto got = check();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->bytes, "protected release");
  EXPECT_TRUE(got->notModified);
  EXPECT_EQ(fakeUI.asked, (std::vector<bool>{false, true}));
  auto log = manifestRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].authorization, "Basic " + base64Encode("tester:old"));
  EXPECT_EQ(log[1].authorization, "Basic " + base64Encode("tester:new"));
  EXPECT_NE(log[0].ifNoneMatch, "");
  EXPECT_EQ(log[1].ifNoneMatch, log[0].ifNoneMatch);
}

class KeyedConditionalFetch : public ConditionalFetch {
 protected:
  void SetUp() override {
    LauncherOptions o;
    o.url = server.url();
    o.exePath = exe();
    o.input = std::make_shared<test::StringReader>("");
    o.publisherKey = std::string(test::kTestPublisherKey);
    auto made = newLauncher(o);
    ASSERT_TRUE(made);
    l = std::move(*made);
    server.setManifest(std::string(test::kRelease2Manifest));
    server.put("manifest.sig", std::string(test::kRelease2Signature));
  }
};

TEST_F(KeyedConditionalFetch, TheSignatureIsAskedForConditionallyAndCheckedAgain) {
  ASSERT_TRUE(check());
  auto got = check();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->notModified);
  EXPECT_EQ(got->bytes, test::kRelease2Manifest);
  EXPECT_EQ(got->sequence, 2u);
  auto sigs = requestsFor("/manifest.sig");
  ASSERT_EQ(sigs.size(), 2u);
  EXPECT_NE(sigs[1].ifNoneMatch, "");
}

// The kept signature no longer holds for the kept manifest (here: another release's, with its
// digest made to match): the server's 304s are not enough, and a plain round fetches both.
TEST_F(KeyedConditionalFetch, AKeptSignatureThatNoLongerHoldsMeansAPlainRound) {
  ASSERT_TRUE(check());
  auto kept = readKeptRelease(keptFile());
  ASSERT_TRUE(kept);
  kept->signature = test::kRelease1Signature;
  ASSERT_FALSE(writeKeptRelease(keptFile(), *kept));
  server.clearRequests();

  auto got = check();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->notModified);
  EXPECT_EQ(got->sequence, 2u);
  std::vector<std::string> order;
  for (auto& r : server.requests()) order.push_back(r.path + (r.ifNoneMatch.empty() ? "" : " ?"));
  EXPECT_EQ(order, (std::vector<std::string>{"/manifest.json ?", "/manifest.sig ?",
                                             "/manifest.json", "/manifest.sig"}));
  auto renewed = readKeptRelease(keptFile());
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->signature, test::kRelease2Signature);
}

// The signature's password exchange: a 401, the prompt, then the 304.
TEST_F(KeyedConditionalFetch, TheSignatureHoldsThroughThePasswordExchange) {
  server.requirePassword("pw");
  fakeUI.answers = {"pw"};
  ASSERT_TRUE(check());
  l->settings.setActivePassword("");
  fakeUI.answers = {"pw"};
  server.clearRequests();
  auto got = check();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->notModified);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);  // manifest: 401, then 304 with the password; signature: 304
  for (auto& r : log) EXPECT_NE(r.ifNoneMatch, "") << r.path;
}

}  // namespace
}  // namespace mk
