// The launcher's HTTP client: one small interface over libcurl (Linux) and WinHTTP (Windows).
// A request returns the status, the reason phrase and the body as a stream that the caller
// reads at its own pace; bodies are never held whole in memory.
//
// Settings, the same on both platforms: proxy from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (upper or
// lower case); the name look-up and the connection must succeed within 15 s, the TLS handshake
// must finish within 15 s and the response headers must arrive
// within 30 s of sending the request; no overall time-out, but a body that brings less than
// 1 KiB/s over 30 s of waiting fails as stalled (Options); HTTP/2 where the server offers
// it over TLS; redirects followed; no cookies; no User-Agent of our own; compressed transfers
// undone before the body is handed on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace mk::http {

struct Header {
  std::string name;
  std::string value;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<BasicAuth> auth;
  // Sent as the request body when not empty (the test server's control calls use it).
  std::string body;
  // When it becomes true, the request ends within 250 ms wherever it waits (name look-up,
  // connection, TLS, headers, body) with kErrPaused: a pause or a stop must reach a
  // transfer in flight. Must outlive the request and its response.
  const std::atomic<bool>* cancel = nullptr;
};

// The server refused or reset the connection before any byte of a response: a server at its
// limit of connections, not a fault of what was asked for. Recognised by identity through any
// wrapping.
extern const Error kErrRefused;

// A GET request for url. A URL that does not parse, or is not http or https, is an error here,
// before anything is sent.
Result<Request> newRequest(std::string_view url);

// The parts of an absolute http(s) URL the transports need.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6
  int port = 0;        // the scheme's default when the URL gives none
  std::string target;  // path and query, at least "/"
};
Result<Url> parseUrl(std::string_view url);

// The URL without any "user:password@" before its host, for messages and stored settings: a
// password must never reach a log line or the screen. Text that is not a URL is returned with
// everything between "://" and the last "@" of its authority removed just the same.
std::string redactUrl(std::string_view url);

// The password of a "user:password@" part of url, percent-decoding undone; nullopt when the
// URL names none.
std::optional<std::string> urlPassword(std::string_view url);

// localhost, *.localhost, 127.0.0.0/8 and ::1: addresses that never leave the machine.
bool isLoopbackHost(std::string_view host);

// The texts of two transport refusals, each said only here.
inline constexpr std::string_view kInsecureRedirect =
    "the server redirected an https request to a URL that is not https; refused";
inline constexpr std::string_view kCertificateClock =
    "the server's certificate is not valid at this computer's date and time: check that the "
    "computer's date, time and time zone are set right";

// One "Name: value" line of a response's header block, the name and value trimmed; nullopt for
// a status line, a blank line or a line without a colon. The transports feed it the lines of
// the final response.
std::optional<Header> parseHeaderLine(std::string_view line);
// Every header of a raw block ("HTTP/1.1 200 OK\r\nName: value\r\n..."), in order.
std::vector<Header> parseHeaderBlock(std::string_view block);

// The standard reason phrase for a status code, empty for an unknown one.
std::string_view statusPhrase(int status);
// reason trimmed, or the standard phrase when the server sent none.
std::string reasonOrStandard(int status, std::string reason);

// The proxy a request should go through, from the standard environment variables.
struct ProxyEnv {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  static ProxyEnv fromEnvironment();
};
// The proxy URL for a request to scheme://host:port, or empty for a direct connection.
// localhost and loopback addresses never use a proxy; NO_PROXY holds "*" or a comma-separated
// list of host names, domain suffixes (".example.com" or "example.com" for the domain and its
// sub-domains) and addresses, each optionally with ":port". A proxy given without a scheme is
// taken as http://.
std::string proxyFor(const ProxyEnv& env, const Url& url);

class Client;

// A response whose headers have arrived. The body streams from the network as it is read.
// Destroying the response (or close()) ends the transfer; unread bytes are dropped.
// One thread at a time may use a response.
class Response final : public Reader {
 public:
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const { return status_; }
  // The reason phrase as the server gave it, or the standard one when it gave none (HTTP/2).
  const std::string& reason() const { return reason_; }
  // Code and reason phrase, as "404 Not Found".
  std::string statusText() const;
  // True when the body comes in a content encoding the transport did not undo. Requests with a
  // Range ask for no compression (a compressed range is a range of the compressed bytes), so
  // only a server that ignores that meets this; such a body is not the object's bytes.
  bool compressed() const { return compressed_; }
  // The value of the header name (any case) of the final response, not of a redirect or an
  // interim answer; empty when it has none.
  std::string header(std::string_view name) const;

  std::size_t read(std::span<std::uint8_t> buf, Error& err) override;
  void close();

  struct Impl;

 private:
  friend class Client;
  Response(std::unique_ptr<Impl> impl, int status, std::string reason);
  std::unique_ptr<Impl> impl_;
  int status_;
  std::string reason_;
  bool compressed_ = false;
  std::vector<Header> headers_;
};

struct Options {
  // The name look-up and the TCP connection together (WinHTTP: each of them).
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::milliseconds tlsHandshakeTimeout{15000};
  std::chrono::milliseconds responseHeaderTimeout{30000};
  // The floor under a body's speed: when the reader has waited minBodyRateWindow for body bytes
  // and fewer than minBodyRate per second of that time arrived, the read fails with stallText.
  // Time the reader spends elsewhere between reads does not count. A rate of 0 turns it off.
  std::int64_t minBodyRate = 1024;
  std::chrono::milliseconds minBodyRateWindow{30000};
};

// The text of a stalled body: "download stalled: less than 1 KB/s for 30 s" by default.
std::string stallText(const Options& options);

// Judges a body's speed by the floor of Options, from the time spent waiting for it: both
// transports feed it after each wait.
class RateFloor {
 public:
  explicit RateFloor(const Options& options);
  // Counts bytes that arrived during waited; true when a full window of waiting brought fewer
  // bytes than the floor asks, which then starts a new window.
  bool stalled(std::int64_t bytes, std::chrono::nanoseconds waited);

 private:
  std::int64_t minBytes_;  // per window
  std::chrono::nanoseconds window_;
  std::int64_t bytes_ = 0;
  std::chrono::nanoseconds waited_{0};
};

// The one client of the process. Connections are kept and reused between requests. Safe to
// call from several threads: an update's fetch-ahead workers send side by side.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and waits for the response headers. A transport failure (name look-up,
  // connection, TLS, a time-out) is the error; any status is a response.
  Result<std::unique_ptr<Response>> send(const Request& req);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mk::http
