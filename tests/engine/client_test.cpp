/*
 * Tests how ServerClient fetches the manifest and objects: which Authorization it sends, when it
 * prompts through the fake UI, how many prompts it allows and when it saves the configuration.
 * Each case makes its own launcher, so settings and UI answers start fresh. The test server logs
 * each request's path, Authorization, Cache-Control and Range. Errors keep their kinds, so a wrong
 * password, an unreachable server and an HTTP status answer stay apart.
 */
#include "engine/client.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "engine/settings.hpp"
#include "engine/launcher_fixture.hpp"
#include "platform/protect.hpp"
#include "support/test_server.hpp"

namespace mk {
namespace {

class Client : public test::LauncherTest {
 protected:
  test::TestServer server;
  const std::string manifest = R"({"version":"2","exe":"g.exe","files":[]})";

  void SetUp() override { server.setManifest(manifest); }

  // Builds the Basic header the client should send: base64 of "tester:" followed by the password.
  static std::string auth(const std::string& password) {
    return "Basic " + base64Encode("tester:" + password);
  }
  // Returns the Authorization of each logged request in order, or an empty string where none was
  // sent.
  std::vector<std::string> authorizations() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.authorization);
    return out;
  }
};

TEST_F(Client, OpenServerNeverAsks) {
  auto l = make(server.url());
  ASSERT_TRUE(l);
  auto bytes = ServerClient(l->settings, *l->client, &fakeUI).fetchManifestBytes();
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, manifest);
  EXPECT_TRUE(fakeUI.asked.empty());
  auto log = server.requests();
  // A single request carries no Authorization, no-cache and no Range, and the UI is never asked.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/manifest.json");
  EXPECT_EQ(log[0].authorization, "");
  EXPECT_EQ(log[0].cacheControl, "no-cache");
  EXPECT_EQ(log[0].range, "");
  // Every answer other than 401 saves the configuration.
  EXPECT_EQ(readText(configFile()), "{\n  \"url\": \"" + server.url() + "\"\n}");
}

TEST_F(Client, PasswordPrompts) {
  struct Case {
    std::string name;
    std::string stored;  // password in effect before the call
    // The answers the fake UI gives to successive prompts; nullopt cancels.
    std::vector<std::optional<std::string>> answers;
    bool succeeds;
    // One flag per prompt, as the fake UI records it. In these cases it is true exactly when the
    // prompt follows a password the server refused.
    std::vector<bool> asked;
    std::vector<std::string> sent;  // Authorization of each request
    std::string after;              // password in effect afterwards
  } cases[] = {
      {"three wrong answers",
       "",
       {"a\r\n", "b\n", "c"},
       false,
       {false, true, true},
       {"", auth("a"), auth("b"), auth("c")},
       ""},
      {"stored password refused",
       "old",
       {"secret\r\n"},
       true,
       {true},
       {auth("old"), auth("secret")},
       "secret"},
      {"cancel at once", "", {std::nullopt}, false, {false}, {""}, ""},
      {"blank answers ask again without a request",
       "",
       {"   \r\n", "\t\n", " secret \r\n"},
       true,
       {false, false, false},
       {"", auth("secret")},
       "secret"},
      {"blank answers use up the prompts",
       "",
       {" \n", " \n", " \n"},
       false,
       {false, false, false},
       {""},
       ""},
      {"stored password accepted", "secret", {}, true, {}, {auth("secret")}, "secret"},
  };
  server.requirePassword("secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    // Removing the config per case shows whether this case saved one.
    std::filesystem::remove(configFile());
    fakeUI.asked.clear();
    fakeUI.answers.assign(c.answers.begin(), c.answers.end());
    auto l = make(server.url());
    ASSERT_TRUE(l);
    l->settings.setActivePassword(c.stored);

    // Together the cases show the rules. The first request uses the stored password or none.
    // Answers lose surrounding whitespace and line ends. Blank answers prompt again without a
    // request. At most three prompts are made, and a cancel stops at once.
    auto bytes = ServerClient(l->settings, *l->client, &fakeUI).fetchManifestBytes();
    EXPECT_EQ(bool(bytes), c.succeeds);
    if (!bytes) {
      // Not wrapped: the front ends tell a wrong password from an unreachable server.
      EXPECT_TRUE(is(bytes.error(), kErrWrongPassword));
      EXPECT_FALSE(is(bytes.error(), kErrUnreachable));
      EXPECT_EQ(bytes.error().text(), "wrong download password");
      EXPECT_FALSE(std::filesystem::exists(configFile())) << "saved after a 401";
    } else {
      EXPECT_EQ(*bytes, manifest);
      // The config keeps the password protected, so it is unprotected before comparing.
      auto saved = unprotect(decodeConfig(readText(configFile())).protectedPassword);
      ASSERT_TRUE(saved) << "accepted password not stored";
      EXPECT_EQ(*saved, c.after);
    }
    EXPECT_EQ(fakeUI.asked, c.asked);
    EXPECT_EQ(authorizations(), c.sent);
    EXPECT_EQ(l->settings.snapshot().activePassword, c.after);
  }
}

// HTTPS in any letter case may carry the password, while plain HTTP may only to loopback addresses
// or localhost. Lookalike hosts, other private addresses, IPv4-mapped IPv6, user-info tricks and
// non-URLs are refused.
TEST(PasswordTransport, OnlyOverHttpsOrToThisComputer) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://downloads.example/dl/manifest.json", true},
      {"HTTPS://downloads.example/dl", true},
      {"http://127.0.0.1:8080/dl", true},
      {"http://127.45.6.7/dl", true},
      {"http://localhost:1/dl", true},
      {"http://LOCALHOST/dl", true},
      {"http://[::1]:8080/dl", true},
      {"http://downloads.example/dl", false},
      {"http://127.0.0.1.evil.example/dl", false},
      {"http://10.0.0.1/dl", false},
      {"http://[::ffff:10.0.0.1]/dl", false},
      {"http://tester:pw@127.0.0.1@downloads.example/dl", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mayCarryPassword(c.url), c.allowed) << c.url;
}

TEST_F(Client, AfterGivingUpTheNextCallStartsWithoutPassword) {
  server.requirePassword("secret");
  auto l = make(server.url());
  ASSERT_TRUE(l);
  // The first call is refused with "nope" and then cancelled; the third answer is left for the
  // second call.
  fakeUI.answers = {"nope", std::nullopt, "secret"};
  EXPECT_FALSE(ServerClient(l->settings, *l->client, &fakeUI).fetchManifestBytes());
  server.clearRequests();
  fakeUI.asked.clear();
  auto bytes = ServerClient(l->settings, *l->client, &fakeUI).fetchManifestBytes();
  ASSERT_TRUE(bytes) << bytes.error().text();
  // The second call does not reuse the refused answer: it starts without Authorization, and its
  // only prompt is unflagged.
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"", auth("secret")}));
  EXPECT_EQ(fakeUI.asked, std::vector<bool>{false});
}

TEST_F(Client, RangeOnlyFromAnOffset) {
  std::string digest = server.putObject(std::string(3000, 'r'));
  auto l = make(server.url());
  ASSERT_TRUE(l);
  std::string url = server.url() + "/objects/" + digest;
  // Offset 0 sends no Range and gets 200; offset 1000 sends an open-ended Range and gets 206.
  auto whole = ServerClient(l->settings, *l->client, &fakeUI).get(url, 0);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ((*whole)->status(), 200);
  auto tail = ServerClient(l->settings, *l->client, &fakeUI).get(url, 1000);
  ASSERT_TRUE(tail) << tail.error().text();
  EXPECT_EQ((*tail)->status(), 206);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "");
  EXPECT_EQ(log[1].range, "bytes=1000-");
  EXPECT_EQ(log[1].cacheControl, "no-cache");
}

TEST_F(Client, ManifestStatusOtherThan200) {
  server.addFault("manifest.json", {test::Fault::Kind::Status, 503});
  // Under /missing the server answers 404 rather than the 503 fault set for the root manifest.
  auto l = make(server.url() + "/missing");
  ASSERT_TRUE(l);
  auto r = ServerClient(l->settings, *l->client, &fakeUI).fetchManifestBytes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download server answered 404 Not Found");
  // An HTTP status answer is not an unreachable error.
  EXPECT_FALSE(is(r.error(), kErrUnreachable));
  EXPECT_TRUE(std::filesystem::exists(configFile())) << "a 404 still saves the configuration";

  // Pointing the URL back at the root reaches the faulted manifest.
  EXPECT_FALSE(l->settings.change([&](Config& c) { c.url = server.url(); }));
  r = ServerClient(l->settings, *l->client, &fakeUI).fetchManifestBytes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download server answered 503 Service Unavailable");
}

TEST_F(Client, UnreachableCarriesTheCause) {
  struct Case {
    std::string url, text;
  } cases[] = {
      {"http://[::1",
       R"(can't reach the download server: parse "http://[::1/manifest.json": missing ']' in host)"},
      {"ftp://x",
       R"(can't reach the download server: parse "ftp://x/manifest.json": unsupported protocol scheme "ftp")"},
  };
  // A malformed URL and an unsupported scheme are unreachable errors whose text keeps the parser's
  // cause after a fixed prefix.
  for (const auto& c : cases) {
    auto l = make(c.url);
    ASSERT_TRUE(l);
    auto r = ServerClient(l->settings, *l->client, &fakeUI).fetchManifestBytes();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kErrUnreachable));
    EXPECT_EQ(r.error().text(), c.text);
  }

  auto l = make("http://127.0.0.1:1");
  ASSERT_TRUE(l);
  auto r = ServerClient(l->settings, *l->client, &fakeUI).fetchManifestBytes();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrUnreachable));
  EXPECT_TRUE(r.error().text().starts_with("can't reach the download server: "))
      << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(configFile())) << "no response, no save";
}

TEST_F(Client, ManifestIsCutAt64MiB) {
  // A repeating letter pattern longer than the limit lets the check see exactly where the body was
  // cut.
  std::string huge(kManifestLimit + 4096, '\0');
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>('a' + i % 26);
  server.setManifest(huge);
  auto l = make(server.url());
  ASSERT_TRUE(l);
  auto r = ServerClient(l->settings, *l->client, &fakeUI).fetchManifestBytes();
  ASSERT_TRUE(r) << r.error().text();
  // An over-long manifest is cut to exactly kManifestLimit bytes rather than failing.
  ASSERT_EQ(static_cast<std::int64_t>(r->size()), kManifestLimit);
  EXPECT_TRUE(std::string_view(huge).substr(0, kManifestLimit) == *r);
}

TEST_F(Client, ManifestCutShortIsAnError) {
  // A body cut after 10 bytes must be an error, unlike a cut at the limit.
  server.addFault("manifest.json", {test::Fault::Kind::Cut, 0, 10});
  auto l = make(server.url());
  ASSERT_TRUE(l);
  auto r = ServerClient(l->settings, *l->client, &fakeUI).fetchManifestBytes();
  EXPECT_FALSE(r) << "a cut manifest read as complete";
}

}  // namespace
}  // namespace mk
