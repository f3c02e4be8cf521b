// The client over TLS against servers whose certificates come from a test CA made here: a
// redirect that leaves https, certificates outside their dates, and how many connections a
// burst of requests from many threads opens at nginx over HTTP/2 and over HTTP/1.1.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/http.hpp"
#include "support/env.hpp"
#include "support/readers.hpp"
#include "support/temp_dir.hpp"

namespace mk::http {
namespace {

namespace fs = std::filesystem;

// Deleters that let std::unique_ptr release OpenSSL keys and certificates with their own free
// functions; the Pkey and Cert aliases below own them this way.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Seconds in a day. makeCert's dates are offsets in seconds from now, so -kDay means a day ago and
// 10 * kDay means ten days ahead.
constexpr long kDay = 24 * 60 * 60;

// A certificate for subject, valid from notBefore to notAfter (seconds from now), signed by
// issuer (itself when null).
Cert makeCert(EVP_PKEY* key, const char* subject, long notBefore, long notAfter, X509* issuer,
              EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new());
  // X.509 versions count from zero, so 2 selects version 3, which the extensions added below need.
  X509_set_version(cert.get(), 2);
  // The serial is static, so every certificate made in this process gets a new serial number,
  // including the server certificates the same CA issues across cases.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // With no issuer the certificate names itself as issuer and is self-signed; otherwise it takes
  // the CA's subject name.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension context needs the issuing certificate; for a self-signed certificate that is the
  // certificate itself.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_subject_alt_name, "IP:127.0.0.1");
  }
  // Signed with issuerKey, or with the certificate's own key when self-signed; issuerKey must pair
  // with the issuer passed above.
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

// ASSERT_NE returns from this void function on failure, so PEM_write_X509 is never handed a null
// file.
void writePem(const fs::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void writePem(const fs::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// A server on 127.0.0.1 in a thread of its own, stopped with the test.
template <class Server>
class Running {
 public:
  // The server is built from the forwarded arguments, bound to a port the system picks, and
  // started on its own thread. The loop waits until it is running, so a test's first request does
  // not race the start.
  template <class... Args>
  explicit Running(Args&&... args) : server(std::forward<Args>(args)...) {
    port = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, which lets the join after it finish.
  ~Running() {
    server.stop();
    thread_.join();
  }
  Server server;
  int port = 0;

 private:
  std::thread thread_;
};

class Https : public ::testing::Test {
 protected:
  // Each test gets fresh P-256 keys. The CA is self-signed and valid from a day ago to 30 days
  // ahead, and its PEM file is the one trust_ names.
  void SetUp() override {
    caKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    serverKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ca_ = makeCert(caKey_.get(), "Morvane test CA", -kDay, 30 * kDay, nullptr, nullptr, true);
    writePem(dir_ / "ca.pem", ca_.get());
    writePem(dir_ / "server.key", serverKey_.get());
  }

  // The server certificate with these dates, as a file.
  std::string serverCert(const char* name, long notBefore, long notAfter) {
    // Every server certificate shares serverKey_, so key() fits all of them; only the dates and
    // the file name change.
    Cert c = makeCert(serverKey_.get(), "127.0.0.1", notBefore, notAfter, ca_.get(), caKey_.get(),
                      false);
    fs::path path = dir_ / name;
    writePem(path, c.get());
    return path.string();
  }
  std::string key() const { return (dir_ / "server.key").string(); }

  // Builds a request for url and sends it with the fixture's single client_, returning the send
  // result as it is.
  Result<std::unique_ptr<Response>> get(const std::string& url) {
    auto req = newRequest(url);
    EXPECT_TRUE(req);
    return client_.send(*req);
  }

  test::TempDir dir_;
  // Members initialise in declaration order, so dir_ exists before trust_ points SSL_CERT_FILE at
  // its ca.pem.
  test::ScopedEnv trust_{"SSL_CERT_FILE", (dir_ / "ca.pem").string()};
  Pkey caKey_, serverKey_;
  Cert ca_;
  Client client_;
};

TEST_F(Https, CertificateOutsideItsDatesAsksToCheckTheClock) {
  // Each case gets its own certificate file and server: one valid now, one that ended two days
  // ago, and one that starts in two days.
  struct Case {
    const char* name;
    long notBefore, notAfter;
    bool clock;  // the clock message, else success
  } cases[] = {
      {"current.pem", -kDay, 10 * kDay, false},
      {"expired.pem", -10 * kDay, -2 * kDay, true},
      {"not-yet-valid.pem", 2 * kDay, 10 * kDay, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running<httplib::SSLServer> tls(serverCert(c.name, c.notBefore, c.notAfter).c_str(),
                                    key().c_str());
    tls.server.Get("/manifest.json", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("{}", "application/json");
    });
    auto resp = get("https://127.0.0.1:" + std::to_string(tls.port) + "/manifest.json");
    // The certificate valid now must succeed; the other two must fail with an error whose text
    // contains kCertificateClock.
    if (!c.clock) {
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ((*resp)->status(), 200);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().text().find(kCertificateClock), std::string::npos)
        << resp.error().text();
  }
}

TEST_F(Https, RedirectFromHttpsToHttpIsRefusedBeforeAnythingIsSent) {
  // plainRequests counts every request the plain server receives. It must stay 0, which shows the
  // client refused the https-to-http redirect without contacting the http server.
  Running<httplib::Server> plain;
  int plainRequests = 0;
  plain.server.Get("/.*", [&](const httplib::Request&, httplib::Response& r) {
    ++plainRequests;
    r.set_content("{}", "application/json");
  });
  Running<httplib::SSLServer> tls(serverCert("current.pem", -kDay, 10 * kDay).c_str(),
                                  key().c_str());
  const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plain.port);
  const std::string tlsUrl = "https://127.0.0.1:" + std::to_string(tls.port);
  // /down sends the client to the plain server, and /across to another path on the same https
  // server.
  tls.server.Get("/down", [&](const httplib::Request&, httplib::Response& r) {
    r.set_redirect(plainUrl + "/manifest.json");
  });
  tls.server.Get("/across", [&](const httplib::Request&, httplib::Response& r) {
    r.set_redirect(tlsUrl + "/manifest.json");
  });
  tls.server.Get("/manifest.json", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });

  auto down = get(tlsUrl + "/down");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().text().find(kInsecureRedirect), std::string::npos) << down.error().text();
  EXPECT_EQ(plainRequests, 0);

  // Redirects that stay on https are followed as before.
  auto across = get(tlsUrl + "/across");
  ASSERT_TRUE(across) << across.error().text();
  EXPECT_EQ((*across)->status(), 200);
}

int freePort() {
  // Binding port 0 on loopback makes the kernel choose a free port, which getsockname reads back.
  // The socket is closed so nginx can bind the port, and 0 is returned when no port was found.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// True when a TCP connection to the loopback port succeeds, that is, when something is listening
// there.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The system's nginx, empty when there is none.
std::string nginxProgram() {
  // Looks in these folders in order and returns the first executable nginx it finds.
  for (const char* d : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/"}) {
    std::string p = std::string(d) + "nginx";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// nginx from the system serving dir over HTTPS with HTTP/2 and over plain HTTP, logging the
// serial number of each request's connection.
class Nginx {
 public:
  Nginx(const fs::path& dir, const std::string& cert, const std::string& key) : dir_(dir) {
    tlsPort = freePort();
    plainPort = freePort();
    // daemon off keeps nginx in the foreground, so pid_ stays the master process that SIGTERM
    // stops. Each request is logged as connection serial and protocol, which connections() reads
    // in pairs. The high keepalive_requests stops nginx closing connections after a request count,
    // which would add connections to the tallies.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\n"
        << "worker_processes 1;\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << (dir / "error.log").string() << ";\n"
        << "events { worker_connections 256; }\n"
        << "http {\n"
        << "  log_format conn '$connection $server_protocol';\n"
        << "  access_log " << log().string() << " conn;\n"
        << "  client_body_temp_path " << (dir / "body").string() << ";\n"
        << "  keepalive_requests 100000;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << tlsPort << " ssl http2;\n"
        << "    listen 127.0.0.1:" << plainPort << ";\n"
        << "    ssl_certificate " << cert << ";\n"
        << "    ssl_certificate_key " << key << ";\n"
        << "    root " << (dir / "site").string() << ";\n"
        << "  }\n"
        << "}\n";
    std::string conf = (dir / "nginx.conf").string(), prefix = dir.string();
    std::string program = nginxProgram();
    const char* argv[] = {program.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(), nullptr};
    // A failed spawn leaves pid_ at 0, so running() reports false and the destructor does nothing.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      pid_ = 0;
    }
    // Waits until both ports accept connections, at most 200 tries of 25 ms each, about 5 s.
    for (int i = 0; pid_ != 0 && i < 200 && !(accepts(tlsPort) && accepts(plainPort)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~Nginx() {
    // Stops nginx and waits for it to exit, so the process does not outlive the test.
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool running() const { return pid_ != 0 && accepts(tlsPort); }
  fs::path log() const { return dir_ / "access.log"; }

  // The connections that served the lines of the log with this protocol.
  std::set<std::string> connections(const std::string& protocol) const {
    std::ifstream in(log());
    std::set<std::string> out;
    std::string serial, proto;
    while (in >> serial >> proto)
      if (proto == protocol) out.insert(serial);
    return out;
  }
  // Counts every logged request whatever its protocol; the test checks this total across both
  // cases.
  std::size_t lines() const {
    std::ifstream in(log());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  int tlsPort = 0, plainPort = 0;

 private:
  fs::path dir_;
  pid_t pid_ = 0;
};

TEST_F(Https, ABurstFromManyThreadsSharesOneHttp2Connection) {
  if (nginxProgram().empty()) GTEST_SKIP() << "nginx is not installed";
  // nginx's workers read the site as another user.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::create_directories(dir_ / "site" / "objects");
  // Each file is 4096 bytes of one letter chosen by its index, for example file 27 is all 'b', so
  // a reply with the wrong file's body is noticed.
  constexpr int kFiles = 200, kThreads = 17;
  for (int i = 0; i < kFiles; ++i)
    std::ofstream(dir_ / "site" / "objects" / std::to_string(i)) << std::string(4096, 'a' + i % 26);
  Nginx nginx(dir_.path(), serverCert("nginx.pem", -kDay, 10 * kDay), key());
  ASSERT_TRUE(nginx.running()) << "nginx did not start; see " << (dir_ / "error.log");

  // HTTP/2 should carry the whole burst over one connection, two at most. HTTP/1.1 serves one
  // request at a time per connection, so 17 threads should open at least 3 connections and no more
  // than one each.
  struct Case {
    const char* name;
    std::string base, protocol;
    std::size_t minConnections, maxConnections;
  } cases[] = {
      {"HTTP/2 over TLS", "https://127.0.0.1:" + std::to_string(nginx.tlsPort), "HTTP/2.0", 1, 2},
      {"HTTP/1.1", "http://127.0.0.1:" + std::to_string(nginx.plainPort), "HTTP/1.1", 3, kThreads},
  };
  for (const Case& c : cases) {
    // An install's burst: every thread takes the next file until all are fetched.
    Client client;
    std::atomic<int> next{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w) {
      threads.emplace_back([&] {
        // next++ is atomic, so each index from 0 to 199 is taken by exactly one thread, and a
        // thread stops once the counter reaches kFiles.
        for (int i = next++; i < kFiles; i = next++) {
          auto r = client.send(*newRequest(c.base + "/objects/" + std::to_string(i)));
          Error err;
          // Counts a failed send, a status other than 200, a wrong body or a read error.
          if (!r || (*r)->status() != 200 ||
              test::readAll(**r, err) != std::string(4096, 'a' + i % 26) || err) {
            ++wrong;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << c.name;
    std::size_t opened = nginx.connections(c.protocol).size();
    EXPECT_GE(opened, c.minConnections) << c.name;
    EXPECT_LE(opened, c.maxConnections) << c.name;
  }
  // Each of the 200 files is fetched once per case, so the two cases leave 400 log lines.
  EXPECT_EQ(nginx.lines(), 2u * kFiles);
}

}  // namespace
}  // namespace mk::http
