// WinHTTP transport, asynchronous underneath: each step of a request (send, headers, a read of
// at most kReadSize bytes into a buffer of the request's own) completes through the status
// callback, and the calling thread waits for it in short steps, so a request's cancel flag
// reaches it wherever it waits: it then closes the request handle and leaves, and the state the
// callback writes to lives until WinHTTP says the handle is closed. One session handle per client
// keeps the connection pool (HTTP/2 connections shared where the system's WinHTTP has it), and
// one connect handle per server is kept and reused by every request to it (WinHTTP request
// handles serve one request each).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

using Clock = std::chrono::steady_clock;

// The most one WinHttpReadData asks for: a wait for it is short, and so is a cancel's.
constexpr DWORD kReadSize = 64 * 1024;
constexpr auto kWaitStep = std::chrono::milliseconds(50);

// What the status callback reports for one request. Owned by two: the request's caller and
// WinHTTP, which lets go with WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, its last call.
struct Call {
  std::mutex mu;  // guards everything below but refs
  std::condition_variable cv;
  bool completed = false;   // the step in flight has completed
  DWORD error = 0;          // its failure, 0 on success
  DWORD bytes = 0;          // what a read brought
  DWORD secureFailure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused handshake
  // What WinHTTP reads into and sends from: they must stay put until it has let go.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadSize);
  std::string body;
  std::atomic<int> refs{2};

  void release() {
    if (--refs == 0) delete this;
  }
  // Starts a step: the next completion is its.
  void arm() {
    std::lock_guard lock(mu);
    completed = false;
    error = 0;
    bytes = 0;
  }
  void complete(DWORD err, DWORD n) {
    std::lock_guard lock(mu);
    completed = true;
    error = err;
    bytes = n;
    cv.notify_all();
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* call = reinterpret_cast<Call*>(context);
  if (call == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr) {
        std::lock_guard lock(call->mu);
        call->secureFailure |= *static_cast<DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      call->complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      call->complete(0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call->complete(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      DWORD err = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError
                                  : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR);
      call->complete(err == 0 ? static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR) : err, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      call->release();
      break;
    default:
      break;
  }
}

bool cancelled(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// Refused, reset or closed before any byte of an answer: a server at its limit. Wine reports
// the socket's own codes for some of them.
bool refusal(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return true;
    default:
      return false;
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

// A header of a response (WINHTTP_QUERY_LOCATION, ...), empty when there is none.
std::string headerText(HINTERNET h, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(h, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return {};
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(h, which, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(wchar_t));
  return narrow(text);
}

std::string locationHeader(HINTERNET h) { return headerText(h, WINHTTP_QUERY_LOCATION); }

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
  HINTERNET request = nullptr;
  Call* call = nullptr;      // shared with the status callback until the request handle closes
  bool callbackSet = false;  // WinHTTP holds call and lets go when the handle closes
  std::string method, url;
  Options options;
  const std::atomic<bool>* cancel = nullptr;
  std::optional<RateFloor> floor;
  bool finished = false;
  // The announced length of an uncompressed body, to tell a cut connection from the end.
  std::int64_t expected = -1;
  std::int64_t received = 0;
  Error endError;
  // Bytes of the last read not yet handed on: call->buffer from `from` to `to`.
  std::size_t from = 0, to = 0;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { close(); }

  // Ends the request; whatever is in flight is cancelled by the close.
  void close() {
    if (request != nullptr) WinHttpCloseHandle(request);
    request = nullptr;
    if (call == nullptr) return;
    if (!callbackSet) call->release();
    call->release();
    call = nullptr;
  }

  // Waits for the step in flight; false with err set on a cancel, else code is the step's
  // failure (0 for success). With a waited mark, each step's wait counts against the body's
  // speed floor as a wait that brought nothing, and mark moves on past it.
  bool await(Error& err, DWORD& code, Clock::time_point* waited = nullptr) {
    std::unique_lock lock(call->mu);
    while (!call->completed) {
      if (cancelled(cancel)) {
        lock.unlock();
        close();
        err = kErrPaused;
        return false;
      }
      call->cv.wait_for(lock, kWaitStep);
      if (waited != nullptr && !call->completed) {
        Clock::time_point now = Clock::now();
        bool slow = floor->stalled(0, now - *waited);
        *waited = now;
        if (slow) {
          lock.unlock();
          close();
          err = stalled();
          return false;
        }
      }
    }
    code = call->error;
    return true;
  }

  Error prefixed(std::string_view msg) const {
    return Error::make(fmt::format("{} {}: {}", method, quote(redactUrl(url)), msg));
  }
  Error error(std::string_view op, DWORD code) const {
    DWORD secure = 0;
    if (call != nullptr) {
      std::lock_guard lock(call->mu);
      secure = call->secureFailure;
    }
    if (code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
        (code == ERROR_WINHTTP_SECURE_FAILURE &&
         (secure & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0)) {
      return windowsError(
          fmt::format("{} {}: {}", method, quote(redactUrl(url)), kCertificateClock), code);
    }
    return windowsError(fmt::format("{} {}: {}", method, quote(redactUrl(url)), op), code);
  }
  // A failure before any byte of the answer.
  Error early(std::string_view op, DWORD code) const {
    if (!refusal(code)) return error(op, code);
    return kErrRefused.withDetail(windowsError(op, code))
        .wrap(fmt::format("{} {}", method, quote(redactUrl(url))));
  }
  Error stalled() const { return prefixed(stallText(options)); }
  Error insecureRedirect() const { return prefixed(kInsecureRedirect); }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->proxy = ProxyEnv::fromEnvironment();
  // No agent name: the program sends no User-Agent of its own. Proxies are chosen per request.
  impl_->session = Handle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (impl_->session) {
    // Where the system has no HTTP/2 in WinHTTP, HTTP/1.1 is used.
    setDword(impl_->session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL,
             WINHTTP_PROTOCOL_FLAG_HTTP2);
    // The name look-up and the connection each get the connect time-out (the system's look-up
    // has none). WinHTTP has no handshake time-out of its own; the TLS handshake happens while
    // the request is sent, so the send time-out bounds it.
    auto ms = [](std::chrono::milliseconds d) { return static_cast<int>(d.count()); };
    WinHttpSetTimeouts(impl_->session.get(), ms(options.connectTimeout), ms(options.connectTimeout),
                       ms(options.tlsHandshakeTimeout), ms(options.responseHeaderTimeout));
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
  t->cancel = req.cancel;
  t->floor.emplace(t->options);
  if (!impl_->session) return fail(t->error("WinHttpOpen", GetLastError()));
  if (cancelled(t->cancel)) return fail(kErrPaused);

  DWORD connectFailure = 0;
  t->connect = impl_->connectTo(*url, connectFailure);
  if (!t->connect) return fail(t->error("connect", connectFailure));
  bool https = url->scheme == "https";
  t->call = new Call;
  t->call->body = req.body;
  t->request = WinHttpOpenRequest(t->connect->get(), widen(req.method).c_str(),
                                  widen(url->target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0);
  if (t->request == nullptr) return fail(t->error("open request", GetLastError()));
  HINTERNET h = t->request;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(t->call);
  WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  if (WinHttpSetStatusCallback(h, onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                   WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    DWORD code = GetLastError();
    WinHttpCloseHandle(h);  // without the callback, WinHTTP never lets go of the call
    t->request = nullptr;
    return fail(t->error("status callback", code));
  }
  t->callbackSet = true;

  setDword(h, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES);
  // A request that starts over https stays on https; checked again below, as not every WinHTTP
  // keeps to the policy.
  setDword(h, WINHTTP_OPTION_REDIRECT_POLICY,
           WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP);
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

  std::string& sent = t->call->body;
  LPVOID body = sent.empty() ? WINHTTP_NO_REQUEST_DATA : sent.data();
  DWORD bodySize = static_cast<DWORD>(sent.size());
  Error err;
  DWORD code = 0;
  t->call->arm();
  // The context given here is the one the callback gets from now on.
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodySize, bodySize, context)) {
    return fail(t->early("send", GetLastError()));
  }
  if (!t->await(err, code)) return fail(err);
  if (code != 0) return fail(t->early("send", code));
  t->call->arm();
  if (!WinHttpReceiveResponse(h, nullptr)) return fail(t->early("receive", GetLastError()));
  if (!t->await(err, code)) return fail(err);
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
    return fail(Error::system(fmt::format("{} {}: timeout awaiting response headers", t->method,
                                          quote(redactUrl(t->url))),
                              std::error_code(static_cast<int>(code), std::system_category())));
  }
  if (code != 0) return fail(t->early("receive", code));

  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(t->error("status", GetLastError()));
  }
  if (https && (leavesHttps(finalUrl(h)) ||
                (status >= 300 && status < 400 && leavesHttps(locationHeader(h))))) {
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
  // The headers are in; the body may take as long as it takes above the floor.
  setDword(h, WINHTTP_OPTION_RECEIVE_TIMEOUT,
           floored ? static_cast<DWORD>(t->options.minBodyRateWindow.count()) : 0);
  int statusCode = static_cast<int>(status);
  std::unique_ptr<Response> resp(
      new Response(std::move(t), statusCode, reasonOrStandard(statusCode, reason)));
  resp->compressed_ = encoded && !decoding;
  // The headers the engine reads: a busy server's wait, and the validators of a manifest.
  const std::pair<DWORD, const char*> kept[] = {{WINHTTP_QUERY_RETRY_AFTER, "Retry-After"},
                                                {WINHTTP_QUERY_ETAG, "ETag"},
                                                {WINHTTP_QUERY_LAST_MODIFIED, "Last-Modified"}};
  for (const auto& [query, name] : kept) {
    if (std::string value = headerText(h, query); !value.empty()) {
      resp->headers_.push_back(Header{name, std::move(value)});
    }
  }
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
  Impl& t = *impl_;
  if (t.finished) {
    err = t.endError;
    return 0;
  }
  if (buf.empty()) return 0;
  if (cancelled(t.cancel)) {
    t.close();
    t.finished = true;
    t.endError = kErrPaused;
    err = t.endError;
    return 0;
  }
  if (t.from == t.to) {
    if (t.request == nullptr) {
      err = Error::make("read on a closed response body");
      return 0;
    }
    // First what has arrived, then a read of no more than that: a read asked for more may
    // wait to fill its buffer (Wine's does), and a slow body would look stalled.
    Clock::time_point start = Clock::now();
    DWORD code = 0;
    DWORD want = 0;
    t.call->arm();
    if (!WinHttpQueryDataAvailable(t.request, nullptr)) {
      code = GetLastError();
    } else if (!t.await(err, code, &start)) {
      t.finished = true;
      t.endError = err;
      return 0;
    }
    if (code == 0) {
      std::lock_guard lock(t.call->mu);
      want = std::min(t.call->bytes, kReadSize);
    }
    if (code == 0 && want > 0) {
      t.call->arm();
      if (!WinHttpReadData(t.request, t.call->buffer.data(), want, nullptr)) {
        code = GetLastError();
      } else if (!t.await(err, code, &start)) {
        t.finished = true;
        t.endError = err;
        return 0;
      }
    }
    if (code != 0) {
      // Wine reports the socket's own time-out code.
      bool timedOut = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
      t.finished = true;
      t.endError = timedOut ? t.stalled() : t.error("read body", code);
      err = t.endError;
      return 0;
    }
    DWORD got = 0;
    if (want > 0) {
      std::lock_guard lock(t.call->mu);
      got = t.call->bytes;
    }
    // Bytes that WinHTTP had buffered come at once: only real waits weigh on the floor.
    if (got > 0 && t.floor->stalled(got, Clock::now() - start)) {
      t.finished = true;
      t.endError = t.stalled();
      err = t.endError;
      return 0;
    }
    t.received += got;
    t.from = 0;
    t.to = got;
    if (got == 0) {
      t.finished = true;
      if (t.expected >= 0 && t.received < t.expected) {
        t.endError = t.prefixed(fmt::format("connection closed with {} bytes of the body missing",
                                            t.expected - t.received));
        err = t.endError;
      }
      return 0;
    }
  }
  std::size_t n = std::min(buf.size(), t.to - t.from);
  std::memcpy(buf.data(), t.call->buffer.data() + t.from, n);
  t.from += n;
  return n;
}

}  // namespace mk::http
