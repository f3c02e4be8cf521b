// The local download server of serve, driven by a cpp-httplib client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/sha256.hpp"
#include "release/fixture.hpp"
#include "release/serve.hpp"

namespace mk::release::test {
namespace {

class ServeTest : public ReleaseTest {
 protected:
  // Lays out a download folder with the manifest, one object named by its digest, and a file
  // outside the object layout. It then opens the server and runs it on its own thread; run must
  // return no error once stopped.
  void start(std::string password) {
    digest_ = sha256Hex(body_);
    put(root_ / "dl" / "manifest.json", R"({"version":"1"})");
    put(root_ / "dl" / "objects" / digest_, body_);
    put(root_ / "dl" / "secret.txt", "not part of the layout");
    ServeOptions o;
    o.dir = root_ / "dl";
    o.password = std::move(password);
    // The server calls log on its own thread, so lines are appended under mu_ and log() is woken.
    o.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
      logged_.notify_all();
    };
    auto server = openServer(std::move(o));
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    thread_ = std::thread([this] { EXPECT_FALSE(server_->run()); });
  }
  // Stops the server before joining so that run returns and the thread ends. This is skipped when
  // no server was started.
  void TearDown() override {
    if (server_) {
      server_->stop();
      thread_.join();
    }
    ReleaseTest::TearDown();
  }
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", server_->port());
    return c.Get(path, headers);
  }
  // The server logs a request after answering it, on its own thread: wait for n lines.
  std::vector<std::string> log(std::size_t n) {
    std::unique_lock lock(mu_);
    // Waits at most 10 seconds. On timeout it returns the lines so far, so a count check fails
    // instead of hanging.
    logged_.wait_for(lock, std::chrono::seconds(10), [&] { return log_.size() >= n; });
    return log_;
  }

  std::string body_ = "0123456789abcdefghij";
  std::string digest_;
  std::unique_ptr<DownloadServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable logged_;
  std::vector<std::string> log_;
};

TEST_F(ServeTest, ObjectsWithRangesAndTheManifestWithoutCaching) {
  start("");
  const std::string obj = "/objects/" + digest_;
  struct Case {
    std::string path, range;
    int status;
    std::string body, contentRange;
  };
  const std::vector<Case> cases{
      {obj, "", 200, body_, ""},
      {obj, "bytes=5-", 206, body_.substr(5), "bytes 5-19/20"},
      {obj, "bytes=2-3", 206, "23", "bytes 2-3/20"},
      {obj, "bytes=-4", 206, "ghij", "bytes 16-19/20"},
      {obj, "bytes=20-", 416, "", "bytes */20"},
      {obj, "bytes=5-1000", 206, body_.substr(5), "bytes 5-19/20"},
      {obj, "bytes=0-1,4-5", 200, body_, ""},
      {"/objects/" + std::string(64, 'e'), "", 404, "404 not found\n", ""},
      {"/secret.txt", "", 404, "", ""},
      {"/objects/../secret.txt", "", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    httplib::Headers h;
    if (!c.range.empty()) h.emplace("Range", c.range);
    auto res = get(c.path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // 404 bodies are compared only where the case names one.
    if (c.status != 404 || !c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
  }
  auto res = get("/manifest.json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"version":"1"})");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");

  // One line per case plus the manifest request. Each line holds method, quoted path, quoted range
  // or "-", status and body bytes, for example 15 for bytes=5- of 20.
  std::vector<std::string> lines = log(cases.size() + 1);
  ASSERT_EQ(lines.size(), cases.size() + 1) << ::testing::PrintToString(lines);
  for (const std::string& want :
       {"GET \"" + obj + "\" range=- 200 20", "GET \"" + obj + "\" range=\"bytes=5-\" 206 15",
        "GET \"" + obj + "\" range=\"bytes=20-\" 416 0",
        std::string("GET \"/manifest.json\" range=- 200 15")}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
}

TEST_F(ServeTest, BasicAuthenticationAsTesterAndThePasswordNeverLogged) {
  start("s3cret pass");
  auto res = get("/manifest.json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_NE(res->get_header_value("WWW-Authenticate").find("Basic"), std::string::npos);

  // Only user tester with the right password gets through. A wrong user or a wrong password each
  // gets 401.
  for (auto [user, pass, status] :
       {std::tuple{"tester", "wrong", 401}, std::tuple{"other", "s3cret pass", 401},
        std::tuple{"tester", "s3cret pass", 206}}) {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_basic_auth(user, pass);
    auto r = c.Get("/objects/" + digest_, {{"Range", "bytes=10-"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << user << " " << pass;
    if (status == 206) {
      EXPECT_EQ(r->body, body_.substr(10));
    }
  }
  // The first unauthenticated request plus three tries make four lines, and none may contain the
  // password or the Basic scheme name.
  std::vector<std::string> lines = log(4);
  EXPECT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("Basic"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace mk::release::test
