// The client over TLS against servers whose certificates come from a test CA made here: a
// redirect that leaves https, and certificates outside their dates.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/http.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace mk::http {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

constexpr long kDay = 24 * 60 * 60;

// A certificate for subject, valid from notBefore to notAfter (seconds from now), signed by
// issuer (itself when null).
Cert makeCert(EVP_PKEY* key, const char* subject, long notBefore, long notAfter, X509* issuer,
              EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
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
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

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
  template <class... Args>
  explicit Running(Args&&... args) : server(std::forward<Args>(args)...) {
    port = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
  void SetUp() override {
    caKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    serverKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ca_ = makeCert(caKey_.get(), "Morvane test CA", -kDay, 30 * kDay, nullptr, nullptr, true);
    writePem(dir_ / "ca.pem", ca_.get());
    writePem(dir_ / "server.key", serverKey_.get());
  }

  // The server certificate with these dates, as a file.
  std::string serverCert(const char* name, long notBefore, long notAfter) {
    Cert c = makeCert(serverKey_.get(), "127.0.0.1", notBefore, notAfter, ca_.get(), caKey_.get(),
                      false);
    fs::path path = dir_ / name;
    writePem(path, c.get());
    return path.string();
  }
  std::string key() const { return (dir_ / "server.key").string(); }

  Result<std::unique_ptr<Response>> get(const std::string& url) {
    auto req = newRequest(url);
    EXPECT_TRUE(req);
    return client_.send(*req);
  }

  test::TempDir dir_;
  test::ScopedEnv trust_{"SSL_CERT_FILE", (dir_ / "ca.pem").string()};
  Pkey caKey_, serverKey_;
  Cert ca_;
  Client client_;
};

TEST_F(Https, CertificateOutsideItsDatesAsksToCheckTheClock) {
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

}  // namespace
}  // namespace mk::http
