/*
 * Exercises the HTTP layer against a local test server: parseUrl and newRequest on good and bad
 * addresses, proxyFor on environment-style settings, the RateFloor stall rule and its message, and
 * Client sending and streaming bodies. The fixture gives each test a fresh server and one Client;
 * newRequest builds a request, send returns a Response read in pieces, and the server's request
 * log shows what went out. Faults and holds set on the server make it stall, trickle, cut, refuse
 * or wait, so errors can be checked by kind (kErrRefused, kErrPaused) and by text. A Canceller
 * thread sets a request's cancel flag and times how soon the call returns.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/readers.hpp"
#include "support/test_server.hpp"

namespace mk::http {
namespace {

TEST(ParseUrl, AcceptsHttpAndHttps) {
  struct Case {
    std::string_view url, scheme, host;
    int port;
    std::string_view target;
  } cases[] = {
      {"https://example.com/download/game", "https", "example.com", 443, "/download/game"},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "/"},
      {"HTTP://h?x=1#frag", "http", "h", 80, "/?x=1"},
      {"https://user:pw@[::1]:9/a", "https", "::1", 9, "/a"},
  };
  // The cases show the rules: the scheme is lowercased, a missing port becomes 80 or 443, an empty
  // path becomes /, the query stays and the fragment goes, user and password are left out, and
  // IPv6 brackets are removed from host.
  for (const auto& c : cases) {
    auto u = parseUrl(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(ParseUrl, RejectsWithTheReason) {
  struct Case {
    std::string_view url, error;
  } cases[] = {
      {"example.com/game", R"(parse "example.com/game": missing protocol scheme)"},
      {"file:///etc/passwd", R"(parse "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
      {"http:///x", R"(parse "http:///x": missing host)"},
      {"http://h:99999/", R"(parse "http://h:99999/": invalid port "99999")"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port "x")"},
      {"http://h\n/", R"(parse "http://h\n/": invalid control character in URL)"},
      {"http://a b/", R"(parse "http://a b/": invalid character in host name "a b")"},
  };
  for (const auto& c : cases) {
    // newRequest passes parseUrl's refusals on; each text quotes the whole address and then gives
    // the reason.
    auto r = newRequest(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(ProxyFor, FollowsTheEnvironmentRules) {
  ProxyEnv env{"proxy.corp:3128", "http://plain.corp:80", "internal.corp, .svc,10.0.0.5,host:8443"};
  struct Case {
    std::string_view url, want;
  } cases[] = {
      {"https://cdn.example.com/x", "http://proxy.corp:3128"},
      {"http://cdn.example.com/x", "http://plain.corp:80"},
      {"https://internal.corp/x", ""},
      {"https://a.internal.corp/x", ""},
      {"https://xinternal.corp/x", "http://proxy.corp:3128"},
      {"https://svc/x", "http://proxy.corp:3128"},  // ".svc" names sub-domains only
      {"https://a.svc/x", ""},
      {"http://10.0.0.5/x", ""},
      {"https://host:8443/x", ""},
      {"https://host/x", "http://proxy.corp:3128"},  // the entry names another port
      {"http://127.0.0.1:9/x", ""},
      {"http://localhost/x", ""},
  };
  // An entry matches its own host and hosts below it (a.internal.corp) but not a longer name
  // (xinternal.corp); a leading dot matches only hosts below; an entry with a port matches only
  // that port; loopback and localhost go direct though the list does not name them.
  for (const auto& c : cases) {
    auto u = parseUrl(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(proxyFor(env, *u), c.want) << c.url;
  }
  // A lone * sends every host direct, and an https address gets no proxy when only the http one is
  // set.
  EXPECT_EQ(proxyFor(ProxyEnv{"p:1", "", "*"}, *parseUrl("https://x/")), "");
  EXPECT_EQ(proxyFor(ProxyEnv{"", "p:1", ""}, *parseUrl("https://x/")), "");
}

TEST(RateFloor, JudgesWholeWindowsOfWaiting) {
  using std::chrono::milliseconds;
  Options floor1000;
  floor1000.minBodyRate = 1000;
  floor1000.minBodyRateWindow = milliseconds(1000);
  Options off = floor1000;
  off.minBodyRate = 0;
  // Bytes received and time waited since the last feed, and whether stalled must report a stall
  // after it.
  struct Feed {
    std::int64_t bytes;
    milliseconds waited;
    bool stalled;
  };
  struct Case {
    const char* name;
    const Options& options;
    std::vector<Feed> feeds;
  } cases[] = {
      {"nothing for a window",
       floor1000,
       {{0, milliseconds(999), false}, {0, milliseconds(1), true}}},
      {"a byte short", floor1000, {{999, milliseconds(1000), true}}},
      {"just enough", floor1000, {{1000, milliseconds(1000), false}}},
      {"enough over more than a window",
       floor1000,
       {{500, milliseconds(600), false}, {500, milliseconds(600), false}}},
      {"a new window after a stall",
       floor1000,
       {{0, milliseconds(1000), true}, {1000, milliseconds(1000), false}}},
      {"floor off", off, {{0, milliseconds(3600000), false}}},
  };
  // With 1000 bytes per 1000 ms window, a window is judged only once full: 999 ms of nothing
  // passes and one more ms stalls; 500 bytes at 600 ms is not judged yet, and at 1200 ms the 1000
  // bytes meet the floor though the average is about 833 B/s. After a stall a new window begins,
  // and a rate of 0 never stalls, even after an hour.
  for (const Case& c : cases) {
    RateFloor floor(c.options);
    for (const Feed& f : c.feeds) EXPECT_EQ(floor.stalled(f.bytes, f.waited), f.stalled) << c.name;
  }
}

TEST(RateFloor, StallTextSaysTheFloor) {
  // 512 bytes show as 0.5 KB/s, so a KB here is 1024 bytes, and 1500 ms shows as 1.5 s.
  EXPECT_EQ(stallText(Options{}), "download stalled: less than 1 KB/s for 30 s");
  Options o;
  o.minBodyRate = 512;
  o.minBodyRateWindow = std::chrono::milliseconds(1500);
  EXPECT_EQ(stallText(o), "download stalled: less than 0.5 KB/s for 1.5 s");
}

class HttpClient : public ::testing::Test {
 protected:
  test::TestServer server;
  Client client;

  // EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros need a function returning
  // void.
  Result<std::unique_ptr<Response>> get(const std::string& path, std::vector<Header> headers = {}) {
    auto req = newRequest(server.url() + path);
    EXPECT_TRUE(req);
    req->headers = std::move(headers);
    return client.send(*req);
  }
};

TEST_F(HttpClient, StreamsTheWholeBodyInSmallReads) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // A byte pattern that changes along 3 MiB and 7 bytes, so a lost, doubled or reordered piece
  // changes the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
  server.put("objects/big", big);
  auto r = get("/objects/big");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->status(), 200);
  EXPECT_EQ((*r)->statusText(), "200 OK");
  Error err;
  // Reads of 777 bytes line up with no power of two, so they end part way through whatever the
  // client holds.
  std::string got = test::readAll(**r, err, 777);
  EXPECT_FALSE(err) << err.text();
  // Comparing with == keeps a failure message to the size instead of printing both bodies.
  EXPECT_TRUE(got == big) << "body differs, " << got.size() << " bytes";

  // Nothing of our own is added: no User-Agent.
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].userAgent, "");
  EXPECT_EQ(log[0].authorization, "");
}

TEST_F(HttpClient, GivesStatusWithReasonPhrase) {
  // The fault makes manifest.json answer 503; the unknown path gets the server's 404, and
  // statusText joins code and reason phrase.
  server.addFault("manifest.json", {test::Fault::Kind::Status, 503});
  auto missing = get("/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->statusText(), "404 Not Found");
  auto busy = get("/manifest.json");
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)->statusText(), "503 Service Unavailable");
}

TEST_F(HttpClient, SendsHeadersAndBasicAuth) {
  server.put("objects/x", "0123456789");
  server.requirePassword("pw");
  auto req = newRequest(server.url() + "/objects/x");
  ASSERT_TRUE(req);
  req->auth = BasicAuth{"tester", "pw"};
  req->headers = {{"Range", "bytes=4-"}, {"Cache-Control", "no-cache"}};
  auto r = client.send(*req);
  ASSERT_TRUE(r) << r.error().text();
  // 206 because of the Range header; from byte 4 of 0123456789 the body is 456789.
  EXPECT_EQ((*r)->status(), 206);
  Error err;
  EXPECT_EQ(test::readAll(**r, err), "456789");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].authorization, "Basic dGVzdGVyOnB3");
  EXPECT_EQ(log[0].range, "bytes=4-");
  EXPECT_EQ(log[0].cacheControl, "no-cache");
}

TEST_F(HttpClient, NothingOfOneRequestReachesTheNext) {
  // The client reuses its transfers; each request must go out as if it were the first, whatever
  // the one before asked for or how it ended.
  server.put("objects/a", std::string(300000, 'a'));
  server.put("objects/b", "0123456789");
  struct Step {
    const char* name;
    std::string path;
    std::vector<Header> headers;
    std::optional<BasicAuth> auth;
    std::size_t readBytes;  // 0: the whole body
    std::string want;       // expected body when read whole
  } steps[] = {
      {"ranged, with password, abandoned mid-body",
       "/objects/a",
       {{"Range", "bytes=10-"}, {"Cache-Control", "no-cache"}},
       BasicAuth{"tester", "pw"},
       1000,
       ""},
      {"plain, whole", "/objects/b", {}, std::nullopt, 0, "0123456789"},
      {"ranged after a plain one", "/objects/b", {{"Range", "bytes=7-"}}, std::nullopt, 0, "789"},
      {"plain after a ranged one", "/objects/b", {}, std::nullopt, 0, "0123456789"},
  };
  // The log is cleared before each step, so exactly one request is seen and its headers must be
  // this step's alone.
  for (const Step& s : steps) {
    server.clearRequests();
    auto req = newRequest(server.url() + s.path);
    ASSERT_TRUE(req);
    req->headers = s.headers;
    req->auth = s.auth;
    auto r = client.send(*req);
    ASSERT_TRUE(r) << s.name << ": " << r.error().text();
    Error err;
    if (s.readBytes > 0) {
      std::vector<std::uint8_t> buf(s.readBytes);
      // Only part of the 300000 bytes is read before close, so the next step follows a transfer
      // left mid-body.
      EXPECT_GT((*r)->read(buf, err), 0u) << s.name;
      (*r)->close();
    } else {
      EXPECT_EQ(test::readAll(**r, err), s.want) << s.name;
      EXPECT_FALSE(err) << s.name << ": " << err.text();
    }
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u) << s.name;
    // In every step Range is the first header, and Cache-Control is present only when there are
    // two.
    std::string range = s.headers.empty() ? "" : s.headers[0].value;
    EXPECT_EQ(log[0].range, range) << s.name;
    EXPECT_EQ(log[0].authorization.empty(), !s.auth) << s.name;
    EXPECT_EQ(log[0].cacheControl.empty(), s.headers.size() < 2) << s.name;
  }

  // A transport failure leaves the client good for the next request.
  ASSERT_FALSE(client.send(*newRequest("http://127.0.0.1:1/x")));
  auto after = get("/objects/b");
  ASSERT_TRUE(after) << after.error().text();
  Error err;
  EXPECT_EQ(test::readAll(**after, err), "0123456789");
}

TEST_F(HttpClient, BodyCutShortIsAReadError) {
  server.put("objects/x", std::string(100000, 'a'));
  // Cut ends the body after 40000 of its 100000 bytes; readAll returns those with an error, and
  // the error is not kErrRefused since the headers had arrived.
  server.addFault("objects/x", {test::Fault::Kind::Cut, 0, 40000});
  auto r = get("/objects/x");
  ASSERT_TRUE(r) << r.error().text();
  Error err;
  std::string got = test::readAll(**r, err);
  EXPECT_TRUE(err) << "a cut body read as complete";
  EXPECT_FALSE(is(err, kErrRefused)) << "the server had answered";
  EXPECT_EQ(got.size(), 40000u);
}

TEST_F(HttpClient, RefusedOrResetBeforeAnAnswerIsRecognisable) {
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"nothing listens", "http://127.0.0.1:1"},
      {"reset after the request", server.connectionFaultUrl(test::ConnectionFault::Reset)},
      {"closed after the request", server.connectionFaultUrl(test::ConnectionFault::Close)},
  };
  // A refused connection and a server that resets or closes after reading the request, before
  // answering, all give kErrRefused, and the text still holds the URL.
  for (const Case& c : cases) {
    auto r = client.send(*newRequest(c.url + "/objects/x"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), kErrRefused)) << c.name << ": " << r.error().text();
    // The text still says which request and what happened.
    EXPECT_NE(r.error().text().find(c.url), std::string::npos) << r.error().text();
  }
  // A server that answers with a refusal of its own answers all the same.
  server.addFault("manifest.json", {test::Fault::Kind::Status, 503});
  auto busy = get("/manifest.json");
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_EQ((*busy)->status(), 503);
}

// Sets a cancel flag from another thread and says how long the canceled call took to return.
class Canceller {
 public:
  // Joining here keeps the thread, which refers to this object, from outliving it when a test
  // stops before sinceCancel.
  ~Canceller() {
    if (thread_.joinable()) thread_.join();
  }
  const std::atomic<bool>* flag() const { return &flag_; }
  // Cancels once ready() has returned and delay has passed.
  void cancelAfter(
      std::chrono::milliseconds delay, std::function<void()> ready = [] {}) {
    thread_ = std::thread([this, delay, ready = std::move(ready)] {
      ready();
      std::this_thread::sleep_for(delay);
      // The time is taken before the flag is set, so the measured delay starts no later than the
      // request could see the cancel.
      at_ = std::chrono::steady_clock::now();
      flag_ = true;
    });
  }
  // The time from the cancel to now; the canceller has finished.
  std::chrono::milliseconds sinceCancel() {
    // Joining first waits for the cancel and makes at_ readable without a race; calling this
    // without cancelAfter joins a thread that never ran, which std::thread rejects by throwing.
    thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 at_);
  }

 private:
  std::atomic<bool> flag_{false};
  std::chrono::steady_clock::time_point at_{};
  std::thread thread_;
};

TEST_F(HttpClient, CancelEndsTheRequestWhereverItWaits) {
  // A path of its own for each case: a held answer goes on after its release and must not take
  // the next case's fault.
  for (const char* path : {"objects/held", "objects/trickled", "objects/x"})
    server.put(path, std::string(100000, 'x'));
  struct Case {
    const char* name;
    std::string url;
    // setUp arranges the server before the request is sent; ready runs on the canceller thread and
    // holds back the 300 ms until the server is really waiting, as waitHeld does for the held
    // headers.
    std::function<void()> setUp, ready;
    bool inBody;  // the cancel comes while the body is read
  } cases[] = {
      {"connecting to a port that never answers",
       server.connectionFaultUrl(test::ConnectionFault::Silent) + "/objects/x", [] {}, [] {},
       false},
      {"waiting for the headers", server.url() + "/objects/held",
       [&] { server.holdAfter("objects/held", -1); }, [&] { server.waitHeld(); }, false},
      {"reading a trickled body", server.url() + "/objects/trickled",
       [&] {
         server.addFault("objects/trickled", {test::Fault::Kind::Trickle, 0, 2000});
       },
       [] {}, true},
  };
  for (const Case& c : cases) {
    c.setUp();
    Canceller canceller;
    auto req = newRequest(c.url);
    ASSERT_TRUE(req);
    req->cancel = canceller.flag();
    canceller.cancelAfter(std::chrono::milliseconds(300), c.ready);
    Error err;
    auto r = client.send(*req);
    // A cancel during the body lets send succeed, so the error comes from reading; in the other
    // cases send itself fails.
    if (c.inBody) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      test::readAll(**r, err);
    } else {
      ASSERT_FALSE(r) << c.name;
      err = r.error();
    }
    auto late = canceller.sinceCancel();
    // Wherever the cancel struck it reads as kErrPaused, and the call must return within a second
    // of it.
    EXPECT_TRUE(is(err, kErrPaused)) << c.name << ": " << err.text();
    EXPECT_LT(late.count(), 1000) << c.name;
    // release lets the held answer finish so it cannot block the next case.
    server.release();
  }
  // The client goes on serving after its requests were cancelled.
  auto after = get("/objects/x");
  ASSERT_TRUE(after) << after.error().text();
  Error err;
  EXPECT_EQ(test::readAll(**after, err).size(), 100000u);
  EXPECT_FALSE(err) << err.text();
}

TEST_F(HttpClient, ManyThreadsSendAndReadSideBySide) {
  // Bodies below and above what the client buffers for a reader, read whole and from a range.
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) {
    // Sizes run from 1000 to 661000 bytes, 60000 apart, each with its own pattern.
    std::string b(static_cast<std::size_t>(1000 + i * 60000), '\0');
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>(k * 7 + i);
    server.put("objects/" + std::to_string(i), b);
    bodies.push_back(std::move(b));
  }
  constexpr int kThreads = 17, kEach = 12;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int k = 0; k < kEach; ++k) {
        // 17 threads of 12 requests, 204 in all; each thread walks the bodies from its own start,
        // and every third request asks for the second half through Range.
        int i = (w + k) % static_cast<int>(bodies.size());
        std::size_t from = k % 3 == 0 ? bodies[i].size() / 2 : 0;
        auto req = newRequest(server.url() + "/objects/" + std::to_string(i));
        if (from > 0) req->headers = {{"Range", "bytes=" + std::to_string(from) + "-"}};
        auto r = client.send(*req);
        Error err;
        // Each thread reads in a size of its own, 4096 plus 1000 per thread; a failed send, a
        // wrong body or an error each count once.
        if (!r || test::readAll(**r, err, 4096 + 1000 * w) != bodies[i].substr(from) || err) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The server must have seen exactly one request per send, none repeated or lost.
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(HttpClient, TransportFailureIsAnError) {
  auto req = newRequest("http://127.0.0.1:1/manifest.json");
  ASSERT_TRUE(req);
  auto r = client.send(*req);
  ASSERT_FALSE(r);
  // The text names the host and port that could not be reached.
  EXPECT_NE(r.error().text().find("127.0.0.1:1"), std::string::npos) << r.error().text();
}

TEST_F(HttpClient, GivesUpWhenHeadersDoNotArrive) {
  Options quick;
  quick.responseHeaderTimeout = std::chrono::milliseconds(300);
  Client impatient(quick);
  server.put("manifest.json", "{}");
  // -1 holds the answer before anything is sent, so only the 300 ms header timeout can end the
  // wait.
  server.holdAfter("manifest.json", -1);
  auto req = newRequest(server.url() + "/manifest.json");
  auto r = impatient.send(*req);
  // waitHeld confirms the server did hold this request, so the failure came from the timeout and
  // not a missing file.
  ASSERT_TRUE(server.waitHeld());
  server.release();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timeout awaiting response headers"), std::string::npos)
      << r.error().text();
}

TEST_F(HttpClient, ReadsAtTheCallersPace) {
  // The server holds the body after 64 KiB; what arrived is readable before the rest exists.
  std::string body(200000, 'z');
  server.put("objects/slow", body);
  // The server stops after 65536 bytes; the loop shrinks its span to ask for no more than what is
  // held, and only once all of it has been read is the rest released.
  server.holdAfter("objects/slow", 65536);
  auto r = get("/objects/slow");
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::uint8_t> buf(65536);
  std::size_t got = 0;
  Error err;
  while (got < 65536 && !err) got += (*r)->read(std::span(buf).first(65536 - got), err);
  EXPECT_EQ(got, 65536u);
  ASSERT_TRUE(server.waitHeld());
  server.release();
  std::string rest = test::readAll(**r, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(got + rest.size(), body.size());
}

Options quickFloor() {
  // The default rate with a one second window, so stall tests end quickly; the expected stall text
  // below is built from the same options.
  Options o;
  o.minBodyRateWindow = std::chrono::milliseconds(1000);
  return o;
}

TEST_F(HttpClient, BodyBelowTheFloorFailsAsStalled) {
  struct Case {
    const char* name;
    test::Fault fault;
  } cases[] = {
      {"nothing after the headers", {test::Fault::Kind::Stall}},
      {"a trickle of 200 bytes a second", {test::Fault::Kind::Trickle, 0, 200}},
  };
  Client floored(quickFloor());
  for (const Case& c : cases) {
    server.put("objects/x", std::string(100000, 'x'));
    // Stall sends headers and no body; a trickle of 200 B/s is under the default rate that
    // stallText reports as 1 KB/s.
    server.addFault("objects/x", c.fault);
    auto req = newRequest(server.url() + "/objects/x");
    auto r = floored.send(*req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ((*r)->status(), 200);
    Error err;
    std::string got = test::readAll(**r, err);
    // The stall error names the method and the quoted URL, then the floor's text, and fewer than
    // 1000 bytes may have come through.
    EXPECT_EQ(err.text(), "GET \"" + server.url() + "/objects/x\": " + stallText(quickFloor()))
        << c.name;
    EXPECT_LT(got.size(), 1000u) << c.name;
  }
}

TEST_F(HttpClient, SlowButSteadyBodiesAndSlowReadersAreNotStalled) {
  // A window of 2 s: a loaded machine's pause of a second must not pass for a stall here.
  Options o = quickFloor();
  o.minBodyRateWindow = std::chrono::milliseconds(2000);
  Client floored(o);
  // 20 KB a second, well above 1 KB/s, for longer than a window.
  server.put("objects/steady", std::string(60000, 's'));
  // 60000 bytes at 20000 B/s take about 3 s, more than one 2 s window, and must still finish
  // without error.
  server.addFault("objects/steady", {test::Fault::Kind::Trickle, 0, 20000});
  auto steady = floored.send(*newRequest(server.url() + "/objects/steady"));
  ASSERT_TRUE(steady) << steady.error().text();
  Error err;
  EXPECT_EQ(test::readAll(**steady, err).size(), 60000u);
  EXPECT_FALSE(err) << err.text();

  // A reader that looks away for longer than the window does not make the body slow.
  std::string body(400000, 'f');
  server.put("objects/fast", body);
  auto fast = floored.send(*newRequest(server.url() + "/objects/fast"));
  ASSERT_TRUE(fast) << fast.error().text();
  std::vector<std::uint8_t> buf(16384);
  std::size_t first = (*fast)->read(buf, err);
  ASSERT_FALSE(err) << err.text();
  // 2500 ms of not reading is longer than the window; the body itself arrives quickly, so the
  // floor must not call it stalled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string rest = test::readAll(**fast, err);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(first + rest.size(), body.size());
}

}  // namespace
}  // namespace mk::http
