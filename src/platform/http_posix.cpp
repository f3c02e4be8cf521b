// libcurl transport. Each response drives its own multi handle from the reader's thread, so
// the body is pulled at the caller's pace: when the caller falls behind, the transfer is paused
// and at most kMaxPending bytes wait in memory. Connections, DNS and TLS sessions are shared
// between requests through one share handle, and a finished response hands its easy and multi
// handles back to the client for the next request, so a run of small requests does not set up
// and tear down libcurl's per-transfer state each time.
#include <curl/curl.h>

#include <cstdlib>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/http.hpp"

namespace mk::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPending = 256 * 1024;

// Connection reuse across requests and across the responses' own multi handles.
class Share {
 public:
  Share() : sh_(curl_share_init()) {
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_;
  std::array<std::mutex, kLocks> mu_;
};

// A transfer's handles: a multi handle driving one easy handle.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Idle transfers kept for reuse. At most kMaxIdle are kept (about one per connection the
// launcher opens at once); more are freed.
class TransferPool {
 public:
  TransferPool() = default;
  ~TransferPool() {
    for (Transfer& t : idle_) release(t);
  }
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // An idle transfer with its options reset, or fresh handles; null members when out of memory.
  Transfer take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Transfer t = idle_.back();
        idle_.pop_back();
        return t;
      }
    }
    Transfer t{curl_multi_init(), curl_easy_init()};
    // Each multi handle drives one transfer, so libcurl's default cap on the connections it
    // keeps (four per transfer) would apply to the whole shared cache: with the fetch-ahead
    // connections busy, every finished request would close a connection and the next would
    // open a new one.
    if (t.multi != nullptr) {
      curl_multi_setopt(t.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdle));
    }
    return t;
  }

  // t must not be attached to its multi handle. Its options are cleared here, so nothing of
  // one request (a password, a range, a body) reaches the next.
  void give(Transfer t) {
    if (t.multi == nullptr || t.easy == nullptr) return release(t);
    // Detached from the share explicitly: a reset keeps it, and the share may go first.
    curl_easy_setopt(t.easy, CURLOPT_SHARE, nullptr);
    curl_easy_reset(t.easy);
    std::unique_lock lock(mu_);
    if (idle_.size() >= kMaxIdle) {
      lock.unlock();
      return release(t);
    }
    idle_.push_back(t);
  }

 private:
  static constexpr std::size_t kMaxIdle = 16;
  static void release(Transfer& t) {
    if (t.easy != nullptr) curl_easy_cleanup(t.easy);
    if (t.multi != nullptr) curl_multi_cleanup(t.multi);
    t = {};
  }
  std::mutex mu_;
  std::vector<Transfer> idle_;
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lowerAscii(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

struct Client::Impl {
  Options options;
  ProxyEnv proxy;
  std::shared_ptr<Share> share;
  std::shared_ptr<TransferPool> pool;
};

struct Response::Impl {
  // Constant after setup.
  std::shared_ptr<Share> share;  // kept alive while the easy handle uses it
  std::shared_ptr<TransferPool> pool;
  Options options;
  bool https = false;
  std::string method, url, body;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Header parsing; the last header block wins, since redirects and interim answers come first.
  int status = 0;
  std::string reason;
  bool hasLocation = false;
  bool headersDone = false;
  bool encoded = false;  // a Content-Encoding other than identity
  std::vector<Header> fields;

  // Body bytes received and not yet read.
  std::string pending;
  std::size_t pos = 0;
  bool paused = false;

  bool done = false;
  Error failure;

  // Our own time-outs, which libcurl has no setting for. libcurl's low-speed limit is not used
  // for the body: it would also run while the headers are awaited and race their time-out.
  std::optional<RateFloor> floor;
  std::int64_t arrived = 0;  // body bytes since the last step
  curl_off_t lastPretransfer = 0;
  Clock::time_point sentAt{};
  bool tlsStarted = false;
  Clock::time_point tlsStart{};

  ~Impl() {
    // Removing the handle ends an unfinished transfer and closes its connection; the handles
    // themselves stay good for another request.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    pool->give(Transfer{multi, easy});
    curl_slist_free_all(headers);
  }

  Error transportError(std::string_view msg) const {
    return Error::make(fmt::format("{} {}: {}", method, quote(redactUrl(url)), msg));
  }

  void finish(CURLcode code) {
    done = true;
    if (code == CURLE_OK || failure) return;
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    // Only a redirect can bring a request that began on https to another protocol.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && https) {
      failure = transportError(kInsecureRedirect);
    } else if (code == CURLE_PEER_FAILED_VERIFICATION && certificateOutOfDate()) {
      failure = transportError(fmt::format("{} ({})", kCertificateClock, detail));
    } else {
      failure = transportError(detail);
    }
  }

  // OpenSSL's verdict on the peer's chain: not yet valid or expired (X509_V_ERR_CERT_NOT_YET_VALID
  // and X509_V_ERR_CERT_HAS_EXPIRED), which a wrong clock on this computer also causes.
  bool certificateOutOfDate() const {
    long verdict = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verdict) != CURLE_OK) return false;
    return verdict == 9 || verdict == 10;
  }

  void abort(std::string_view msg) {
    done = true;
    failure = transportError(msg);
    curl_multi_remove_handle(multi, easy);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
      std::size_t sp = line.find(' ');
      std::string_view rest = sp == line.npos ? std::string_view() : line.substr(sp + 1);
      int code = 0;
      std::size_t i = 0;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
        code = code * 10 + (rest[i++] - '0');
      t->status = code;
      t->reason = std::string(trimSpace(rest.substr(i)));
      t->hasLocation = false;
      t->encoded = false;
      t->fields.clear();
    } else if (trimSpace(line).empty()) {
      bool interim = t->status >= 100 && t->status < 200;
      // A redirect that libcurl follows is not the answer; its body never reaches onWrite.
      bool maybeFollowed = t->status >= 300 && t->status < 400 && t->hasLocation;
      if (!interim && !maybeFollowed) t->headersDone = true;
    } else if (startsWithFold(line, "location:")) {
      t->hasLocation = true;
    } else if (startsWithFold(line, "content-encoding:")) {
      std::string value = lowerAscii(trimSpace(line.substr(17)));
      t->encoded = !value.empty() && value != "identity";
    }
    if (auto field = parseHeaderLine(line)) t->fields.push_back(std::move(*field));
    return size * n;
  }

  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Impl*>(self);
    t->headersDone = true;
    if (t->pending.size() - t->pos >= kMaxPending) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pos > 0) {
      t->pending.erase(0, t->pos);
      t->pos = 0;
    }
    t->pending.append(data, size * n);
    t->arrived += static_cast<std::int64_t>(size * n);
    return size * n;
  }

  // One round: let libcurl work, collect the outcome, apply our time-outs, wait for activity.
  // Once the headers are in, the round's time is time the reader waited for the body.
  void step() {
    if (headersDone) {
      Clock::time_point start = Clock::now();
      arrived = 0;
      transfer();
      if (!done && floor->stalled(arrived, Clock::now() - start)) {
        abort(stallText(options));
      }
      return;
    }
    transfer();
  }

  void transfer() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      done = true;
      failure = transportError(curl_multi_strerror(mc));
      return;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) finish(m->data.result);
    }
    if (done || paused) return;
    if (!headersDone) {
      Clock::time_point now = Clock::now();
      curl_off_t connected = 0, handshaken = 0, pretransfer = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (https && connected > 0 && handshaken == 0 && pretransfer == 0) {
        if (!tlsStarted) {
          tlsStarted = true;
          tlsStart = now;
        } else if (now - tlsStart > options.tlsHandshakeTimeout) {
          return abort("TLS handshake timeout");
        }
      }
      // Each request of a redirect chain moves the pre-transfer time on.
      if (pretransfer != lastPretransfer) {
        lastPretransfer = pretransfer;
        sentAt = now;
      }
      if (lastPretransfer > 0 && now - sentAt > options.responseHeaderTimeout) {
        return abort("timeout awaiting response headers");
      }
    }
    long waitMs = headersDone ? 1000 : 50;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->options = options;
  impl_->proxy = ProxyEnv::fromEnvironment();
  impl_->share = std::make_shared<Share>();
  impl_->pool = std::make_shared<TransferPool>();
}

Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::send(const Request& req) {
  auto url = parseUrl(req.url);
  if (!url) return fail(url.error());
  auto t = std::make_unique<Response::Impl>();
  t->share = impl_->share;
  t->pool = impl_->pool;
  t->options = impl_->options;
  t->floor.emplace(t->options);
  t->https = url->scheme == "https";
  t->method = req.method;
  t->url = req.url;
  t->body = req.body;
  Transfer handles = t->pool->take();
  t->multi = handles.multi;
  t->easy = handles.easy;
  if (t->multi == nullptr || t->easy == nullptr) return fail(t->transportError("out of memory"));

  CURL* e = t->easy;
  bool ranged = false;
  for (const Header& h : req.headers) {
    if (lowerAscii(h.name) == "range") ranged = true;
    t->headers = curl_slist_append(t->headers, (h.name + ": " + h.value).c_str());
  }
  if (!t->body.empty()) t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that starts over https stays on https: a redirect to http would hand the manifest
  // (and a password) to anyone on the path.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t->https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Compression is asked for only on whole-object requests: a compressed range would be a range
  // of the compressed bytes, not of the object.
  if (!ranged) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Empty means direct, and keeps libcurl from reading the environment its own way.
  curl_easy_setopt(e, CURLOPT_PROXY, proxyFor(impl_->proxy, *url).c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The OpenSSL convention for another trust store (a company's, or a test CA).
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (req.auth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, req.auth->user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.auth->password.c_str());
  }
  if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (!t->body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  }
  curl_easy_setopt(e, CURLOPT_SHARE, t->share->get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
    return fail(t->transportError("cannot start"));

  while (!t->headersDone && !t->done) t->step();
  // Once the headers are in, a failure belongs to the body and reaches the reader after the
  // bytes that came before it.
  if (!t->headersDone) return fail(t->failure ? t->failure : t->transportError("no response"));
  int status = t->status;
  std::string reason = reasonOrStandard(status, t->reason);
  // Without CURLOPT_ACCEPT_ENCODING libcurl hands the encoded bytes on as they came.
  bool compressed = ranged && t->encoded;
  std::vector<Header> fields = std::move(t->fields);
  std::unique_ptr<Response> resp(new Response(std::move(t), status, std::move(reason)));
  resp->compressed_ = compressed;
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
  Impl& t = *impl_;
  for (;;) {
    std::size_t avail = t.pending.size() - t.pos;
    if (avail > 0 && !buf.empty()) {
      std::size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), t.pending.data() + t.pos, n);
      t.pos += n;
      if (t.pos == t.pending.size()) {
        t.pending.clear();
        t.pos = 0;
      }
      return n;
    }
    if (buf.empty()) return 0;
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      continue;
    }
    if (t.done) {
      if (t.failure) err = t.failure;
      return 0;
    }
    t.step();
  }
}

}  // namespace mk::http
