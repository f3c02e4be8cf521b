// libcurl transport. One multi handle per client, driven by one transfer thread that owns every
// connection: libcurl does not support sharing connections between concurrent threads, and one
// multi handle is what lets HTTP/2 carry the requests of several threads as streams of one
// connection (over HTTP/1.1 it keeps several). send() configures an easy handle, hands it to
// that thread and waits for the headers; the write callback buffers the body, at most
// kMaxPending bytes, and pauses the transfer when the reader falls behind, so the body is still
// pulled at the reader's pace. Waiting threads wait in short steps, so a request's cancel flag
// reaches them wherever they wait. Easy handles are reset and kept for the next request. A gzip
// body is undone by its reader, on the reader's thread: on the transfer thread the inflating of
// every transfer would queue behind one another on one core.
#include <curl/curl.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/http.hpp"

namespace mk::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPending = 256 * 1024;
// A paused transfer goes on once the reader has taken this much of the buffer, so the bytes the
// network brings meanwhile have room and the reader rarely finds the buffer empty.
constexpr std::size_t kResumeBelow = kMaxPending / 2;
// How long a waiting thread waits before it looks at the cancel flag and the speed floor again.
constexpr auto kWaitStep = std::chrono::milliseconds(50);
// Idle connections kept: the fetch-ahead workers and the loop each keep theirs over HTTP/1.1.
constexpr long kMaxIdleConnections = 32;
constexpr std::size_t kMaxIdleHandles = 32;

// DNS answers and TLS sessions shared by the client's easy handles; connections are not shared
// this way but kept by the one multi handle.
class Share {
 public:
  Share() : sh_(curl_share_init()) {
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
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

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lowerAscii(s.substr(0, prefix.size())) == prefix;
}

bool cancelled(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

class Engine;

// One request on its way through the transfer thread.
struct Transfer {
  // Set by the sending thread before the transfer thread takes the request; constant after.
  Engine* engine = nullptr;
  CURL* easy = nullptr;  // the transfer thread's from the hand-over until it gives it back
  curl_slist* headers = nullptr;
  std::string method, url, body;
  bool https = false;
  Options options;
  const std::atomic<bool>* cancel = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The transfer thread's alone: the header block being read, and our own time-outs, which
  // libcurl has no setting for.
  int status = 0;  // of the last status line; 0 while none has come
  std::string reason;
  bool hasLocation = false;
  std::string encoding;  // Content-Encoding, in lower case; empty when none
  curl_off_t lastPretransfer = 0;
  Clock::time_point sentAt{};
  bool tlsStarted = false;
  Clock::time_point tlsStart{};

  // Guarded by the engine's mu. cv signals every change of these.
  std::condition_variable cv;
  bool headersDone = false;  // the final answer's headers are in; the fields below are set
  int finalStatus = 0;
  std::string finalReason;
  std::vector<Header> fields;        // of the response being received
  std::vector<Header> finalHeaders;  // of the answer
  std::string finalEncoding;
  std::string pending;  // body bytes received and not yet read, from pos on
  std::size_t pos = 0;
  std::int64_t received = 0;  // body bytes so far
  bool paused = false;        // the write callback refused bytes until the reader catches up
  bool resumeAsked = false;
  bool dropped = false;  // the caller has left; the transfer thread ends the transfer
  bool done = false;
  Error failure;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { curl_slist_free_all(headers); }

  std::string prefix() const { return fmt::format("{} {}", method, quote(redactUrl(url))); }
  Error transportError(std::string_view msg) const {
    return Error::make(fmt::format("{}: {}", prefix(), msg));
  }
};

// The multi handle and the thread that drives it.
class Engine {
 public:
  Engine() : multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    // No cap per host: the callers' threads bound the requests at once, and a cap would queue
    // requests inside libcurl where their connect time-out runs.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // send() reports it: without its thread the client cannot transfer anything.
    }
  }

  ~Engine() {
    {
      std::lock_guard lock(mu);
      stopping_ = true;
    }
    if (thread_.joinable()) {
      curl_multi_wakeup(multi_);
      thread_.join();
    }
    for (CURL* e : idle_) curl_easy_cleanup(e);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool running() const { return thread_.joinable(); }
  CURLSH* share() const { return share_.get(); }

  // A reset easy handle kept from an earlier request, or a new one (null when out of memory).
  CURL* takeEasy() {
    {
      std::lock_guard lock(mu);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  // Hands t, with its easy handle configured, to the transfer thread.
  void start(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      starting_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // The caller has left t (cancelled, closed or failed by the caller's own floor): the transfer
  // thread ends it if it still runs. mu must be held through lock; it is released.
  void drop(Transfer& t, std::unique_lock<std::mutex>& lock) {
    bool wake = !t.dropped && !t.done;
    t.dropped = true;
    lock.unlock();
    if (wake) curl_multi_wakeup(multi_);
  }

  // The reader has made room in a paused transfer's buffer. mu must be held through lock; it
  // is released.
  void resume(Transfer& t, std::unique_lock<std::mutex>& lock) {
    bool wake = t.paused && !t.resumeAsked && !t.done;
    if (wake) t.resumeAsked = true;
    lock.unlock();
    if (wake) curl_multi_wakeup(multi_);
  }

  std::mutex mu;  // guards starting_, stopping_, idle_ and every Transfer's shared part

 private:
  void run() {
    Clock::time_point lastCheck{};
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adding;
      std::vector<Transfer*> ending, resuming;
      bool stop = false;
      {
        std::lock_guard lock(mu);
        stop = stopping_;
        adding.swap(starting_);
        for (auto& [easy, t] : active_) {
          if (t->dropped || cancelled(t->cancel)) {
            ending.push_back(t.get());
          } else if (t->resumeAsked) {
            t->resumeAsked = false;
            t->paused = false;
            resuming.push_back(t.get());
          }
        }
      }
      if (stop) break;
      for (std::shared_ptr<Transfer>& t : adding) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          active_.emplace(t->easy, t);
          end(*t, t->transportError("cannot start"));
          continue;
        }
        active_.emplace(t->easy, std::move(t));
      }
      for (Transfer* t : ending) end(*t, kErrPaused);
      // Outside the lock: libcurl hands the bytes it held back to the write callback at once.
      for (Transfer* t : resuming) curl_easy_pause(t->easy, CURLPAUSE_CONT);

      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = active_.find(m->easy_handle);
        if (it != active_.end()) end(*it->second, describe(*it->second, m->data.result));
      }
      if (mc != CURLM_OK) {
        // The multi handle itself failed: every request in it ends with that.
        std::vector<Transfer*> all;
        for (auto& [easy, t] : active_) all.push_back(t.get());
        for (Transfer* t : all) end(*t, t->transportError(curl_multi_strerror(mc)));
      }

      bool awaitingHeaders = false;
      Clock::time_point now = Clock::now();
      bool check = now - lastCheck >= kWaitStep;
      if (check) lastCheck = now;
      std::vector<std::pair<Transfer*, const char*>> late;
      for (auto& [easy, t] : active_) {
        if (t->headersDone) continue;
        awaitingHeaders = true;
        if (!check) continue;
        if (const char* why = overdue(*t, now)) late.emplace_back(t.get(), why);
      }
      for (auto& [t, why] : late) end(*t, t->transportError(why));
      // Our own time-outs and the cancel flags are looked at in steps while headers are
      // awaited; libcurl's own time-outs shorten the wait by themselves.
      int waitMs = awaitingHeaders ? 100 : 1000;
      curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
    std::vector<Transfer*> all;
    for (auto& [easy, t] : active_) all.push_back(t.get());
    for (Transfer* t : all) end(*t, t->transportError("the client was closed"));
  }

  // Why a transfer that awaits its headers has waited too long, or null.
  static const char* overdue(Transfer& t, Clock::time_point now) {
    curl_off_t connected = 0, handshaken = 0, pretransfer = 0;
    curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (t.https && connected > 0 && handshaken == 0 && pretransfer == 0) {
      if (!t.tlsStarted) {
        t.tlsStarted = true;
        t.tlsStart = now;
      } else if (now - t.tlsStart > t.options.tlsHandshakeTimeout) {
        return "TLS handshake timeout";
      }
    }
    // Each request of a redirect chain moves the pre-transfer time on.
    if (pretransfer != t.lastPretransfer) {
      t.lastPretransfer = pretransfer;
      t.sentAt = now;
    }
    if (t.lastPretransfer > 0 && now - t.sentAt > t.options.responseHeaderTimeout) {
      return "timeout awaiting response headers";
    }
    return nullptr;
  }

  // The error of a finished transfer, empty for success. Reads the easy handle, so it runs
  // before the handle is given back.
  static Error describe(const Transfer& t, CURLcode code) {
    if (code == CURLE_OK) return {};
    std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(code);
    long osErrno = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
    // Only a redirect can bring a request that began on https to another protocol.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && t.https) return t.transportError(kInsecureRedirect);
    if (code == CURLE_PEER_FAILED_VERIFICATION && certificateOutOfDate(t.easy)) {
      return t.transportError(fmt::format("{} ({})", kCertificateClock, detail));
    }
    if (refusal(code, osErrno) && t.status == 0) {
      return kErrRefused.withDetail(Error::make(detail)).wrap(t.prefix());
    }
    return t.transportError(detail);
  }

  // A connection refused, or reset or closed before the status line: a server at its limit.
  static bool refusal(CURLcode code, long osErrno) {
    switch (code) {
      case CURLE_COULDNT_CONNECT:
        return osErrno == ECONNREFUSED;
      case CURLE_SSL_CONNECT_ERROR:
        return osErrno == ECONNRESET;
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_HTTP2_STREAM:  // REFUSED_STREAM that libcurl did not retry itself
        return true;
      default:
        return false;
    }
  }

  // OpenSSL's verdict on the peer's chain: not yet valid or expired (X509_V_ERR_CERT_NOT_YET_VALID
  // and X509_V_ERR_CERT_HAS_EXPIRED), which a wrong clock on this computer also causes.
  static bool certificateOutOfDate(CURL* easy) {
    long verdict = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verdict) != CURLE_OK) return false;
    return verdict == 9 || verdict == 10;
  }

  // Takes t out of the multi handle, records how it ended (unless the caller's own floor ended
  // it first), wakes its waiter and keeps its easy handle for another request.
  void end(Transfer& t, Error failure) {
    CURL* easy = t.easy;
    curl_multi_remove_handle(multi_, easy);
    {
      std::lock_guard lock(mu);
      if (!t.done && !t.failure) t.failure = std::move(failure);
      t.done = true;
      t.easy = nullptr;
      t.cv.notify_all();
    }
    std::shared_ptr<Transfer> keep = std::move(active_.at(easy));
    active_.erase(easy);
    // Detached from the share explicitly: a reset keeps it.
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    curl_easy_reset(easy);
    std::unique_lock lock(mu);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(easy);
      return;
    }
    lock.unlock();
    curl_easy_cleanup(easy);
  }

  Share share_;
  CURLM* multi_;
  std::thread thread_;
  // Guarded by mu.
  std::vector<std::shared_ptr<Transfer>> starting_;
  bool stopping_ = false;
  std::vector<CURL*> idle_;
  // The transfer thread's alone, but the flags of its transfers are read under mu.
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

// With mu held: the final answer's headers are in.
void publishHeaders(Transfer& t) {
  if (t.headersDone) return;
  t.headersDone = true;
  t.finalStatus = t.status;
  t.finalReason = t.reason;
  t.finalEncoding = t.encoding;
  t.finalHeaders = std::move(t.fields);
  t.cv.notify_all();
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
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
    t->encoding.clear();
    t->fields.clear();
  } else if (trimSpace(line).empty()) {
    bool interim = t->status >= 100 && t->status < 200;
    // A redirect that libcurl follows is not the answer; its body never reaches onWrite.
    bool maybeFollowed = t->status >= 300 && t->status < 400 && t->hasLocation;
    if (!interim && !maybeFollowed) {
      std::lock_guard lock(t->engine->mu);
      publishHeaders(*t);
    }
  } else {
    if (startsWithFold(line, "location:")) {
      t->hasLocation = true;
    } else if (startsWithFold(line, "content-encoding:")) {
      t->encoding = lowerAscii(trimSpace(line.substr(17)));
    }
    if (std::size_t colon = line.find(':'); colon != line.npos) {
      t->fields.push_back(Header{std::string(trimSpace(line.substr(0, colon))),
                                 std::string(trimSpace(line.substr(colon + 1)))});
    }
  }
  return size * n;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t len = size * n;
  std::lock_guard lock(t->engine->mu);
  if (t->dropped) return CURL_WRITEFUNC_ERROR;
  publishHeaders(*t);
  if (t->pending.size() - t->pos >= kMaxPending) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pos > 0 && t->pos >= t->pending.size() / 2) {
    t->pending.erase(0, t->pos);
    t->pos = 0;
  }
  t->pending.append(data, len);
  t->received += static_cast<std::int64_t>(len);
  t->cv.notify_all();
  return len;
}

// Undoes "Content-Encoding: gzip": one gzip member or several in a row, and nothing after them.
class Gunzip {
 public:
  Gunzip() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() {
    if (ok_) inflateEnd(&z_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Decodes from in, taking what it uses off its front, into out; the number of bytes made.
  // What is wrong with the body goes to damage.
  std::size_t decode(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out,
                     std::string& damage) {
    if (!ok_) {
      damage = "out of memory for a compressed body";
      return 0;
    }
    z_.next_in = const_cast<Bytef*>(in.data());  // zlib's interface; it only reads
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
    while (z_.avail_in > 0 && z_.avail_out > 0) {
      if (ended_) {
        inflateReset(&z_);  // the next member
        ended_ = false;
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK) {
        if (rc == Z_BUF_ERROR) break;  // needs more input
        damage = fmt::format("the compressed body is damaged ({})",
                             z_.msg != nullptr ? z_.msg : "zlib error");
        break;
      }
    }
    const std::size_t used = in.size() - z_.avail_in;
    in = in.subspan(used);
    seen_ = seen_ || used > 0;
    return out.size() - z_.avail_out;
  }
  // Whether the body so far ends where a member does (or nothing came at all).
  bool complete() const { return ended_ || !seen_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  bool seen_ = false;
};

constexpr std::size_t kCompressedStep = 64 * 1024;

}  // namespace

struct Client::Impl {
  Options options;
  ProxyEnv proxy;
  std::shared_ptr<Engine> engine;
};

struct Response::Impl {
  std::shared_ptr<Engine> engine;  // kept while the transfer may still use it
  std::shared_ptr<Transfer> t;
  RateFloor floor;
  // A gzip body: the decoder, and compressed bytes read and not yet decoded.
  std::unique_ptr<Gunzip> gunzip;
  std::vector<std::uint8_t> packed;
  std::span<const std::uint8_t> unused;

  // The body's bytes as they came.
  std::size_t readRaw(std::span<std::uint8_t> buf, Error& err);

  Impl(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> tr)
      : engine(std::move(e)), t(std::move(tr)), floor(t->options) {}
  ~Impl() {
    // An unfinished transfer is ended and its connection closed; the handle is kept.
    std::unique_lock lock(engine->mu);
    engine->drop(*t, lock);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->options = options;
  impl_->proxy = ProxyEnv::fromEnvironment();
  impl_->engine = std::make_shared<Engine>();
}

Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::send(const Request& req) {
  auto url = parseUrl(req.url);
  if (!url) return fail(url.error());
  Engine& engine = *impl_->engine;
  auto t = std::make_shared<Transfer>();
  t->engine = &engine;
  t->options = impl_->options;
  t->https = url->scheme == "https";
  t->method = req.method;
  t->url = req.url;
  t->body = req.body;
  t->cancel = req.cancel;
  if (!engine.running()) return fail(t->transportError("cannot start the transfer thread"));
  if (cancelled(t->cancel)) return fail(kErrPaused);
  t->easy = engine.takeEasy();
  if (t->easy == nullptr) return fail(t->transportError("out of memory"));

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
  // Requests sent together wait for the first connection to say whether it multiplexes, rather
  // than each opening its own.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  // libcurl's connect time-out covers the name look-up, the TCP connect and the TLS handshake,
  // which has its own limit below.
  auto connectLimit = t->options.connectTimeout +
                      (t->https ? t->options.tlsHandshakeTimeout : std::chrono::milliseconds(0));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  // Compression is asked for only on whole-object requests: a compressed range would be a range
  // of the compressed bytes, not of the object. gzip only: the reader undoes it (Gunzip).
  if (!ranged) t->headers = curl_slist_append(t->headers, "Accept-Encoding: gzip");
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
  curl_easy_setopt(e, CURLOPT_SHARE, engine.share());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  engine.start(t);

  std::unique_lock lock(engine.mu);
  while (!t->headersDone && !t->done) {
    if (cancelled(t->cancel)) {
      engine.drop(*t, lock);
      return fail(kErrPaused);
    }
    t->cv.wait_for(lock, kWaitStep);
  }
  // Once the headers are in, a failure belongs to the body and reaches the reader after the
  // bytes that came before it.
  if (!t->headersDone) return fail(t->failure ? t->failure : t->transportError("no response"));
  int status = t->finalStatus;
  std::string reason = reasonOrStandard(status, t->finalReason);
  // libcurl hands the encoded bytes on as they came: gzip on a whole object is undone as it is
  // read, anything else is not the object's bytes.
  bool gzip = !ranged && (t->finalEncoding == "gzip" || t->finalEncoding == "x-gzip");
  bool encoded = !t->finalEncoding.empty() && t->finalEncoding != "identity";
  bool compressed = encoded && !gzip;
  std::vector<Header> headers = std::move(t->finalHeaders);
  lock.unlock();
  auto impl = std::make_unique<Response::Impl>(impl_->engine, std::move(t));
  if (gzip) {
    impl->gunzip = std::make_unique<Gunzip>();
    impl->packed.resize(kCompressedStep);
  }
  std::unique_ptr<Response> resp(new Response(std::move(impl), status, std::move(reason)));
  resp->compressed_ = compressed;
  resp->headers_ = std::move(headers);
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
  if (buf.empty()) return 0;
  Impl& im = *impl_;
  if (!im.gunzip) return im.readRaw(buf, err);
  for (;;) {
    if (!im.unused.empty()) {
      std::string damage;
      const std::size_t before = im.unused.size();
      std::size_t made = im.gunzip->decode(im.unused, buf, damage);
      if (made > 0) return made;
      if (damage.empty() && im.unused.size() == before) damage = "the compressed body is damaged";
      if (!damage.empty()) {
        err = im.t->transportError(damage);
        return 0;
      }
      if (!im.unused.empty()) continue;  // a member ended and the next begins
    }
    std::size_t got = im.readRaw(im.packed, err);
    if (err) return 0;
    if (got == 0) {
      if (!im.gunzip->complete()) err = im.t->transportError("the compressed body ends early");
      return 0;
    }
    im.unused = std::span(im.packed).first(got);
  }
}

std::size_t Response::Impl::readRaw(std::span<std::uint8_t> buf, Error& err) {
  Engine& engine = *this->engine;
  Transfer& t = *this->t;
  std::unique_lock lock(engine.mu);
  for (;;) {
    if (cancelled(t.cancel)) {
      engine.drop(t, lock);
      err = kErrPaused;
      return 0;
    }
    std::size_t avail = t.pending.size() - t.pos;
    if (avail > 0) {
      std::size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), t.pending.data() + t.pos, n);
      t.pos += n;
      if (t.pos == t.pending.size()) {
        t.pending.clear();
        t.pos = 0;
      }
      if (t.paused && t.pending.size() - t.pos < kResumeBelow) engine.resume(t, lock);
      return n;
    }
    if (t.done || (t.dropped && t.failure)) {
      if (t.failure) err = t.failure;
      return 0;
    }
    if (t.paused && !t.resumeAsked) {
      engine.resume(t, lock);
      lock.lock();
      continue;
    }
    // Only time spent waiting here weighs on the floor: a reader that looks away meanwhile
    // pauses the transfer, it does not slow it.
    Clock::time_point start = Clock::now();
    std::int64_t before = t.received;
    t.cv.wait_for(lock, kWaitStep);
    if (!t.done && floor.stalled(t.received - before, Clock::now() - start)) {
      // The transfer thread ends it and keeps this failure.
      t.failure = t.transportError(stallText(t.options));
      err = t.failure;
      engine.drop(t, lock);
      return 0;
    }
  }
}

}  // namespace mk::http
