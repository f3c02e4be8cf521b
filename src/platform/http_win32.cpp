// WinHTTP transport, synchronous: the response's headers are awaited in send(), the body is
// read with WinHttpReadData as the caller reads. One session handle per client keeps the
// connection pool, and one connect handle per server is kept and reused by every request to it
// (WinHTTP request handles serve one request each).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/http.hpp"
#include "platform/win32_error.hpp"

namespace mk::http {

namespace {

// A move-only WinHTTP handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h_ = std::exchange(o.h_, nullptr);
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

void setDword(HINTERNET h, DWORD option, DWORD value) {
  WinHttpSetOption(h, option, &value, sizeof value);
}

// "user:password@" of a proxy URL, if any.
std::pair<std::string, std::string> proxyCredentials(std::string_view proxy) {
  std::size_t sep = proxy.find("://");
  std::string_view rest = sep == std::string_view::npos ? proxy : proxy.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  std::size_t colon = info.find(':');
  if (colon == std::string_view::npos) return {std::string(info), {}};
  return {std::string(info.substr(0, colon)), std::string(info.substr(colon + 1))};
}

// Collects the TLS failure flags of a request (WINHTTP_CALLBACK_STATUS_FLAG_*), which say why a
// handshake was refused; the request's context value points at the flags.
void CALLBACK onSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr) {
    *reinterpret_cast<DWORD*>(context) |= *static_cast<DWORD*>(info);
  }
}

// The URL the request ended at, after any redirect WinHTTP followed.
std::string finalUrl(HINTERNET h) {
  DWORD size = 0;
  WinHttpQueryOption(h, WINHTTP_OPTION_URL, nullptr, &size);
  if (size == 0) return {};
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryOption(h, WINHTTP_OPTION_URL, text.data(), &size)) return {};
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return narrow(text);
}

// A header of a response as text (WINHTTP_QUERY_LOCATION, WINHTTP_QUERY_RAW_HEADERS_CRLF ...),
// empty when there is none.
std::string headerText(HINTERNET h, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(h, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return {};
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(h, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(wchar_t));
  return narrow(text);
}

bool leavesHttps(std::string_view url) {
  return !url.empty() &&
         lowerAscii(url.substr(0, std::min<std::size_t>(url.size(), 8))) != "https://";
}

}  // namespace

struct Client::Impl {
  Options options;
  ProxyEnv proxy;
  Handle session;

  std::mutex mu;  // guards connects
  std::map<std::pair<std::string, int>, std::shared_ptr<Handle>> connects;

  // The connect handle for host:port, made on first use; null with failure set when it
  // cannot be made.
  std::shared_ptr<Handle> connectTo(const Url& url, DWORD& failure) {
    std::lock_guard lock(mu);
    std::shared_ptr<Handle>& c = connects[{url.host, url.port}];
    if (!c) {
      Handle made(WinHttpConnect(session.get(), widen(url.host).c_str(),
                                 static_cast<INTERNET_PORT>(url.port), 0));
      if (!made) {
        failure = GetLastError();
        connects.erase({url.host, url.port});
        return nullptr;
      }
      c = std::make_shared<Handle>(std::move(made));
    }
    return c;
  }
};

struct Response::Impl {
  std::shared_ptr<Handle> connect;  // shared with the client and other responses
  Handle request;
  DWORD secureFailure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused handshake
  std::string method, url;
  Options options;
  std::optional<RateFloor> floor;
  bool finished = false;
  // The announced length of an uncompressed body, to tell a cut connection from the end.
  std::int64_t expected = -1;
  std::int64_t received = 0;
  Error endError;

  Error error(std::string_view op, DWORD code) const {
    if (code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
        (code == ERROR_WINHTTP_SECURE_FAILURE &&
         (secureFailure & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0)) {
      return windowsError(
          fmt::format("{} {}: {}", method, quote(redactUrl(url)), kCertificateClock), code);
    }
    return windowsError(fmt::format("{} {}: {}", method, quote(redactUrl(url)), op), code);
  }
  Error stalled() const {
    return Error::make(fmt::format("{} {}: {}", method, quote(redactUrl(url)), stallText(options)));
  }
  Error insecureRedirect() const {
    return Error::make(fmt::format("{} {}: {}", method, quote(redactUrl(url)), kInsecureRedirect));
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->proxy = ProxyEnv::fromEnvironment();
  // No agent name: the program sends no User-Agent of its own. Proxies are chosen per request.
  impl_->session = Handle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0));
  if (impl_->session) {
    // Where the system has no HTTP/2 in WinHTTP, HTTP/1.1 is used.
    setDword(impl_->session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL,
             WINHTTP_PROTOCOL_FLAG_HTTP2);
    // Resolve and connect keep the system's defaults. WinHTTP has no handshake time-out of its
    // own; the TLS handshake happens while the request is sent, so the send time-out bounds it.
    auto ms = [](std::chrono::milliseconds d) { return static_cast<int>(d.count()); };
    WinHttpSetTimeouts(impl_->session.get(), 0, 60000, ms(options.tlsHandshakeTimeout),
                       ms(options.responseHeaderTimeout));
  }
}

Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::send(const Request& req) {
  auto url = parseUrl(req.url);
  if (!url) return fail(url.error());
  auto t = std::make_unique<Response::Impl>();
  t->method = req.method;
  t->url = req.url;
  t->options = impl_->options;
  t->floor.emplace(t->options);
  if (!impl_->session) return fail(t->error("WinHttpOpen", GetLastError()));

  DWORD connectFailure = 0;
  t->connect = impl_->connectTo(*url, connectFailure);
  if (!t->connect) return fail(t->error("connect", connectFailure));
  bool https = url->scheme == "https";
  t->request = Handle(WinHttpOpenRequest(
      t->connect->get(), widen(req.method).c_str(), widen(url->target).c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
  if (!t->request) return fail(t->error("open request", GetLastError()));
  HINTERNET h = t->request.get();

  setDword(h, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES);
  // A request that starts over https stays on https; checked again below, as not every WinHTTP
  // keeps to the policy.
  setDword(h, WINHTTP_OPTION_REDIRECT_POLICY,
           WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP);
  // Why a handshake failed: a certificate out of its dates gets the clock message.
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&t->secureFailure);
  WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  WinHttpSetStatusCallback(h, onSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  setDword(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
           static_cast<DWORD>(impl_->options.responseHeaderTimeout.count()));
  // One read of the body that waits a whole window for a single byte has met the floor
  // already. Set before sending too: some WinHTTP versions (Wine's) fix the socket's receive
  // time-out when the response arrives and ignore a later change.
  bool floored = t->options.minBodyRate > 0 && t->options.minBodyRateWindow.count() > 0;
  if (floored) {
    setDword(h, WINHTTP_OPTION_RECEIVE_TIMEOUT,
             static_cast<DWORD>(t->options.minBodyRateWindow.count()));
  }

  bool ranged = false;
  std::wstring headers;
  for (const Header& hd : req.headers) {
    if (lowerAscii(hd.name) == "range") ranged = true;
    headers += widen(hd.name + ": " + hd.value) + L"\r\n";
  }
  // Compression only for whole objects: a compressed range would be a range of the compressed
  // bytes. Systems without decompression in WinHTTP simply get the plain body.
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
  bool decoding = !ranged && WinHttpSetOption(h, WINHTTP_OPTION_DECOMPRESSION, &decompress,
                                              sizeof decompress) != FALSE;
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return fail(t->error("add headers", GetLastError()));
  }

  if (std::string proxy = proxyFor(impl_->proxy, *url); !proxy.empty()) {
    auto [user, password] = proxyCredentials(proxy);
    auto server = parseUrl(proxy);
    if (!server) return fail(server.error());
    std::wstring name = widen(server->host + ":" + std::to_string(server->port));
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.data(), nullptr};
    WinHttpSetOption(h, WINHTTP_OPTION_PROXY, &info, sizeof info);
    if (!user.empty()) {
      std::wstring wu = widen(user), wp = widen(password);
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, wu.data(), static_cast<DWORD>(wu.size()));
      WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, wp.data(), static_cast<DWORD>(wp.size()));
    }
  }

  if (req.auth) {
    // Basic credentials are sent with the first request, without waiting for a challenge, and
    // only to this server.
    if (!WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC,
                               widen(req.auth->user).c_str(), widen(req.auth->password).c_str(),
                               nullptr)) {
      return fail(t->error("set credentials", GetLastError()));
    }
  }

  LPVOID body = req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data());
  DWORD bodySize = static_cast<DWORD>(req.body.size());
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodySize, bodySize, 0)) {
    return fail(t->error("send", GetLastError()));
  }
  if (!WinHttpReceiveResponse(h, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
      return fail(Error::system(fmt::format("{} {}: timeout awaiting response headers", t->method,
                                            quote(redactUrl(t->url))),
                                std::error_code(static_cast<int>(code), std::system_category())));
    }
    return fail(t->error("receive", code));
  }

  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(t->error("status", GetLastError()));
  }
  if (https && (leavesHttps(finalUrl(h)) || (status >= 300 && status < 400 &&
                                             leavesHttps(headerText(h, WINHTTP_QUERY_LOCATION))))) {
    return fail(t->insecureRedirect());
  }
  std::string reason;
  DWORD textSize = 0;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &textSize, WINHTTP_NO_HEADER_INDEX);
  if (textSize > 0) {
    std::wstring text(textSize / sizeof(wchar_t), L'\0');
    if (WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                            &textSize, WINHTTP_NO_HEADER_INDEX)) {
      text.resize(textSize / sizeof(wchar_t));
      reason = narrow(text);
    }
  }
  wchar_t number[32] = {};
  DWORD numberSize = sizeof number;
  DWORD encodingSize = 0;
  bool encoded =
      !WinHttpQueryHeaders(h, WINHTTP_QUERY_CONTENT_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                           &encodingSize, WINHTTP_NO_HEADER_INDEX) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER;
  if (!encoded && WinHttpQueryHeaders(h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                                      number, &numberSize, WINHTTP_NO_HEADER_INDEX)) {
    t->expected = std::wcstoll(number, nullptr, 10);
  }
  std::vector<Header> fields = parseHeaderBlock(headerText(h, WINHTTP_QUERY_RAW_HEADERS_CRLF));
  // The headers are in; the body may take as long as it takes above the floor.
  setDword(h, WINHTTP_OPTION_RECEIVE_TIMEOUT,
           floored ? static_cast<DWORD>(t->options.minBodyRateWindow.count()) : 0);
  int code = static_cast<int>(status);
  std::unique_ptr<Response> resp(new Response(std::move(t), code, reasonOrStandard(code, reason)));
  resp->compressed_ = encoded && !decoding;
  resp->headers_ = std::move(fields);
  return resp;
}

Response::Response(std::unique_ptr<Impl> impl, int status, std::string reason)
    : impl_(std::move(impl)), status_(status), reason_(std::move(reason)) {}

Response::~Response() = default;

void Response::close() { impl_.reset(); }

std::size_t Response::read(std::span<std::uint8_t> buf, Error& err) {
  if (!impl_) {
    err = Error::make("read on a closed response body");
    return 0;
  }
  if (impl_->finished) {
    err = impl_->endError;
    return 0;
  }
  if (buf.empty()) return 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 20));
  DWORD got = 0;
  auto start = std::chrono::steady_clock::now();
  if (!WinHttpReadData(impl_->request.get(), buf.data(), want, &got)) {
    DWORD code = GetLastError();
    // Wine reports the socket's own time-out code.
    bool timedOut = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
    err = timedOut ? impl_->stalled() : impl_->error("read body", code);
    return 0;
  }
  // Bytes that WinHTTP had buffered come at once: only real waits weigh on the floor.
  if (got > 0 && impl_->floor->stalled(got, std::chrono::steady_clock::now() - start)) {
    impl_->finished = true;
    impl_->endError = impl_->stalled();
    err = impl_->endError;
    return 0;
  }
  impl_->received += got;
  if (got == 0) {
    impl_->finished = true;
    if (impl_->expected >= 0 && impl_->received < impl_->expected) {
      impl_->endError = Error::make(
          fmt::format("{} {}: connection closed with {} bytes of the body missing", impl_->method,
                      quote(redactUrl(impl_->url)), impl_->expected - impl_->received));
      err = impl_->endError;
    }
  }
  return got;
}

}  // namespace mk::http
