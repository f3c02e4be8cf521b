// The download server the engine tests run against: a real HTTP server on 127.0.0.1 that serves
// a download folder (manifest.json and objects/<digest>) and can misbehave on request.
//
// On Linux it runs inside the test process (cpp-httplib). Under Wine the same interface drives
// the Linux test_server program over its control endpoint; scripts/test starts that program and
// passes its address in MK_TEST_SERVER.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mk::test {

// Misbehaviour for the first `times` authorised requests of one path.
struct Fault {
  enum class Kind {
    Status,   // answer `status` with a short text body
    Cut,      // announce the whole length, send `at` bytes, close the connection
    Extra,    // the content with one byte appended (length announced to match)
    Short,    // the content without its last byte
    Corrupt,  // the content with the byte at `at` changed
    Stall,    // the headers, then no byte until the client leaves (or a generous bound)
    Trickle,  // the content at `at` bytes per second, a tenth of that every 100 ms
  };
  Kind kind = Kind::Status;
  int status = 503;
  std::int64_t at = 0;
  int times = 1;
};

// Misbehaviour below HTTP, each on a port of its own beside the server's.
enum class ConnectionFault {
  Silent,  // a connection is never answered: the port's backlog is full, so a connect hangs
  Reset,   // the request is read, then the connection is reset before any byte of an answer
  Close,   // the request is read, then the connection is closed without an answer
};

struct RecordedRequest {
  std::string path;             // without the query
  std::string range;            // the "Range" header, empty when absent
  std::string authorization;    // the "Authorization" header, empty when absent
  std::string cacheControl;     // the "Cache-Control" header, empty when absent
  std::string userAgent;        // the "User-Agent" header, empty when absent
  std::string acceptEncoding;   // the "Accept-Encoding" header, empty when absent
  std::string ifNoneMatch;      // the "If-None-Match" header, empty when absent
  std::string ifModifiedSince;  // the "If-Modified-Since" header, empty when absent
};

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The download folder URL, "http://127.0.0.1:<port>", without a trailing "/".
  std::string url() const;

  // Serves content at path ("manifest.json", "objects/<digest>", anything).
  void put(const std::string& path, std::string content);
  // Serves content as an object named by its SHA-256; returns the digest.
  std::string putObject(std::string content);
  void setManifest(std::string bytes) { put("manifest.json", std::move(bytes)); }
  // Serves the gzip compression of plain at path. Like nginx's gzip_static, a request for P
  // that accepts gzip gets "P.gz" when there is one, with "Content-Encoding: gzip".
  void putCompressed(const std::string& path, const std::string& plain);
  // On: the ".gz" copy goes to every request, also one that does not accept gzip or asks for a
  // Range (then a range of the compressed bytes), as a misconfigured server would.
  void compressAlways(bool on);
  // Serves every file below dir at its relative path ("/"-separated).
  void serveFolder(const std::filesystem::path& dir);
  // On (the default), like nginx: every file goes with "ETag" and "Last-Modified" (those of the
  // copy served, ".gz" or plain; every put is a new version), and a request whose
  // "If-None-Match" and "If-Modified-Since" (those it carries) match gets 304 without a body.
  // Off: a server that sends no validators and ignores the conditions.
  void sendValidators(bool on);

  // Requires basic authentication with user "tester" and this password; empty: open.
  void requirePassword(const std::string& password);
  // With ranges honoured (the default) "Range: bytes=N-" gets 206 and the tail; otherwise 200
  // and the whole content.
  void honourRanges(bool on);
  // Every answer waits this long before its headers, as a server a round trip away would.
  void setDelay(std::chrono::milliseconds delay);
  // At most n requests are answered at once, as nginx's limit_conn allows; one more gets 503 at
  // once. 0: no limit.
  void limitOpen(int n);
  // Queues a fault for path; faults apply in the order added, each to `times` requests.
  void addFault(const std::string& path, Fault fault);

  // The next body of path stops after `bytes` bytes until release(); with bytes < 0 the
  // response is held before its headers. waitHeld() blocks until a request has reached that
  // point (false if none does within a generous bound).
  void holdAfter(const std::string& path, std::int64_t bytes);
  bool waitHeld();
  void release();

  // "http://127.0.0.1:<port>" of a port that misbehaves as kind says, for any path.
  std::string connectionFaultUrl(ConnectionFault kind);

  // Every request so far except control calls, in arrival order.
  std::vector<RecordedRequest> requests() const;
  void clearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mk::test
