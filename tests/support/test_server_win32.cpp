// Under Wine the test binary cannot link cpp-httplib: the server is the Linux test_server
// program, started by scripts/test, and this side sets it up through its control endpoint with
// the launcher's own HTTP client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/sha256.hpp"
#include "platform/http.hpp"
#include "support/readers.hpp"
#include "support/test_server.hpp"

namespace mk::test {

namespace {

// Percent-encodes every byte except letters, digits, "-_.~" and "/", so paths keep their folders
// readable and a "&" or "=" in a path cannot split the query into other parameters; "objects/a b"
// becomes "objects/a%20b".
std::string escapeQuery(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Taking bytes as unsigned char keeps c >> 4 in 0 to 15 for bytes above 0x7F; byte 0xE9 becomes
  // "%E9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Gives the word the control endpoint takes as the fault's kind. Status breaks out of the switch
// and reaches the final return, as does any value the switch does not name.
const char* kindName(Fault::Kind k) {
  switch (k) {
    case Fault::Kind::Cut:
      return "cut";
    case Fault::Kind::Extra:
      return "extra";
    case Fault::Kind::Short:
      return "short";
    case Fault::Kind::Corrupt:
      return "corrupt";
    case Fault::Kind::Stall:
      return "stall";
    case Fault::Kind::Trickle:
      return "trickle";
    case Fault::Kind::Status:
      break;
  }
  return "status";
}

}  // namespace

struct TestServer::Impl {
  std::string base;
  http::Client client;

  // One control call; the answer's body, or a test failure.
  std::string call(const std::string& method, const std::string& op, const std::string& query = "",
                   std::string body = "") {
    http::Request req;
    req.method = method;
    // With op "hold" and query "path=x&bytes=5" the URL is base + "/_control/hold?path=x&bytes=5";
    // with an empty query no "?" is added.
    req.url = base + "/_control/" + op + (query.empty() ? "" : "?" + query);
    req.body = std::move(body);
    auto r = client.send(req);
    // A failed send is recorded as a non-fatal test failure and gives an empty body, so the test
    // goes on and waitHeld, for one, returns false.
    if (!r) {
      ADD_FAILURE() << "test server control " << op << ": " << r.error().text();
      return {};
    }
    // A status other than 200 is reported, but its body is still read and returned.
    if ((*r)->status() != 200)
      ADD_FAILURE() << "test server control " << op << ": " << (*r)->statusText();
    Error err;
    // The body is read with 16384 as the limit, and err is left unexamined.
    return readAll(**r, err, 16384);
  }
};

// When MK_TEST_SERVER is missing or empty the test fails, but base is still set to a port-1 URL so
// later calls have an address to fail against.
TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  const char* addr = std::getenv("MK_TEST_SERVER");
  if (addr == nullptr || addr[0] == '\0') {
    ADD_FAILURE() << "MK_TEST_SERVER is not set: run the Windows tests through scripts/test";
    impl_->base = "http://127.0.0.1:1";
    return;
  }
  impl_->base = std::string("http://") + addr;
  // The one server program outlives each TestServer, so construction first asks it to reset before
  // the test sets it up.
  impl_->call("POST", "reset");
}

TestServer::~TestServer() {
  // A held response must not outlive the test that held it.
  impl_->call("POST", "release");
}

std::string TestServer::url() const { return impl_->base; }

void TestServer::put(const std::string& path, std::string content) {
  impl_->call("PUT", "file", "path=" + escapeQuery(path), std::move(content));
}

std::string TestServer::putObject(std::string content) {
  std::string digest = sha256Hex(content);
  put("objects/" + digest, std::move(content));
  return digest;
}

void TestServer::putCompressed(const std::string& path, const std::string& plain) {
  impl_->call("PUT", "file-gzip", "path=" + escapeQuery(path), plain);
}

void TestServer::compressAlways(bool on) {
  impl_->call("PUT", "gzip-always", on ? "on=1" : "on=0");
}

// The folder is read on this side and each regular file is sent with its own put call. A file at
// dir/sub/a.txt is served as "sub/a.txt".
void TestServer::serveFolder(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // generic_u8string uses "/" separators and UTF-8, and its bytes are copied one for one into a
    // std::string.
    std::u8string rel = std::filesystem::relative(entry.path(), dir).generic_u8string();
    put(std::string(rel.begin(), rel.end()), bytes.str());
  }
}

void TestServer::sendValidators(bool on) { impl_->call("PUT", "validators", on ? "on=1" : "on=0"); }

// The password goes in the body, so it needs no escaping; an empty body leaves the server open.
void TestServer::requirePassword(const std::string& password) {
  impl_->call("PUT", "password", "", password);
}

void TestServer::honourRanges(bool on) { impl_->call("PUT", "ranges", on ? "on=1" : "on=0"); }
void TestServer::setDelay(std::chrono::milliseconds delay) {
  impl_->call("PUT", "delay", "ms=" + std::to_string(delay.count()));
}
void TestServer::limitOpen(int n) { impl_->call("PUT", "limit-open", "n=" + std::to_string(n)); }

void TestServer::addFault(const std::string& path, Fault f) {
  impl_->call("PUT", "fault",
              "path=" + escapeQuery(path) + "&kind=" + kindName(f.kind) +
                  "&status=" + std::to_string(f.status) + "&at=" + std::to_string(f.at) +
                  "&times=" + std::to_string(f.times));
}

void TestServer::holdAfter(const std::string& path, std::int64_t bytes) {
  impl_->call("PUT", "hold", "path=" + escapeQuery(path) + "&bytes=" + std::to_string(bytes));
}

// This is true only when the body is exactly "held", so a failed call, which gives "", reads as
// false.
bool TestServer::waitHeld() { return impl_->call("GET", "wait-held") == "held"; }

void TestServer::release() { impl_->call("POST", "release"); }

std::string TestServer::connectionFaultUrl(ConnectionFault kind) {
  // Any kind other than Silent or Reset maps to "close".
  const char* name = kind == ConnectionFault::Silent  ? "silent"
                     : kind == ConnectionFault::Reset ? "reset"
                                                      : "close";
  std::string base = impl_->base;
  std::string host = base.substr(0, base.rfind(':'));
  return host + ":" + impl_->call("PUT", "connection-fault", std::string("kind=") + name);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::vector<RecordedRequest> out;
  // The log has one line per request, with tab-separated fields in the order of RecordedRequest's
  // members.
  std::istringstream lines(impl_->call("GET", "log"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      // When there is no tab left, the field runs to the end of the line, so "a\t\tb" splits into
      // "a", "", "b".
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Padding to eight gives empty strings for any missing trailing headers, and it also drops
    // fields past the eighth.
    f.resize(8);
    out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
  }
  return out;
}

void TestServer::clearRequests() { impl_->call("POST", "clear-log"); }

}  // namespace mk::test
