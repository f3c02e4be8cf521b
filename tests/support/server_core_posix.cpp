#include "support/server_core.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "platform/file.hpp"
#include "release/gzip.hpp"
#include "release/listen_queue.hpp"

namespace mk::test {

namespace {

constexpr std::size_t kPiece = 16 * 1024;
constexpr auto kHeldBound = std::chrono::seconds(20);
constexpr auto kTrickleTick = std::chrono::milliseconds(100);
// One thread serves one kept-alive connection until it idles out: room for the fetch-ahead
// connections of several tests in a row (the Windows tests share one server).
constexpr std::size_t kServerThreads = 96;
// 2026-01-01 00:00:00 UTC: the "Last-Modified" of the first file put.
constexpr std::int64_t kFirstStamp = 1767225600;

struct Hold {
  std::string path;
  std::int64_t at = 0;
  bool armed = false;    // waiting for a body to reach `at`
  bool reached = false;  // a body is stopped at `at`
  bool released = false;
};

// The gzip compression of plain (the tool's own, as publish --compress writes it).
std::string gzipped(const std::string& plain) {
  auto packed = release::gzipBytes(plain);
  return packed ? std::move(*packed) : std::string();
}

// "bytes=N-" only; anything else is served whole.
bool parseOpenRange(const std::string& value, std::int64_t& from) {
  constexpr std::string_view kPrefix = "bytes=";
  if (value.size() < kPrefix.size() + 2 || value.compare(0, kPrefix.size(), kPrefix) != 0 ||
      value.back() != '-') {
    return false;
  }
  std::string digits = value.substr(kPrefix.size(), value.size() - kPrefix.size() - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  from = std::stoll(digits);
  return true;
}

// A socket on 127.0.0.1 listening with the given backlog; -1 when that fails. port is set.
int listenLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A connect to 127.0.0.1:port that is started and given `wait` to finish; the socket, and
// whether it connected.
std::pair<int, bool> connectWithin(int port, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, false};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {fd, true};
  pollfd p{fd, POLLOUT, 0};
  bool done = ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  return {fd, done};
}

// One port that misbehaves below HTTP.
class RudeListener {
 public:
  explicit RudeListener(ConnectionFault kind) : kind_(kind) {
    if (kind == ConnectionFault::Silent) {
      // Nothing is ever accepted, and once the one place of a backlog of 0 is taken the kernel
      // drops every further SYN: a connect to the port waits until it gives up.
      fd_ = listenLoopback(0, port_);
      for (int i = 0; fd_ >= 0 && i < 8; ++i) {
        auto [filler, connected] = connectWithin(port_, std::chrono::milliseconds(200));
        if (filler >= 0) fillers_.push_back(filler);
        if (!connected) break;
      }
      return;
    }
    fd_ = listenLoopback(64, port_);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~RudeListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int f : fillers_) ::close(f);
    if (fd_ >= 0) ::close(fd_);
  }
  RudeListener(const RudeListener&) = delete;
  RudeListener& operator=(const RudeListener&) = delete;
  int port() const { return fd_ >= 0 ? port_ : -1; }

 private:
  // Reads each request's head, then resets or closes the connection without a byte of answer.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (head.find("\r\n\r\n") == std::string::npos && !stop_ &&
             std::chrono::steady_clock::now() < until) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) != 1) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (kind_ == ConnectionFault::Reset) {
        linger hard{1, 0};  // close() then sends RST instead of FIN
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      ::close(c);
    }
  }

  ConnectionFault kind_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

ConnectionFault connectionFaultFromName(const std::string& s) {
  if (s == "silent") return ConnectionFault::Silent;
  if (s == "reset") return ConnectionFault::Reset;
  return ConnectionFault::Close;
}

// An HTTP date ("Thu, 01 Jan 2026 00:00:00 GMT") of seconds since 1970.
std::string httpDate(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Whether an If-None-Match value names etag: "*", or a comma-separated list compared weakly
// (a "W/" prefix ignored), as nginx does.
bool noneMatchHits(std::string_view header, std::string_view etag) {
  auto bare = [](std::string_view v) {
    v = trimSpace(v);
    if (v.starts_with("W/")) v.remove_prefix(2);
    return v;
  };
  if (trimSpace(header) == "*") return true;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    if (bare(header.substr(0, comma)) == bare(etag)) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

Fault::Kind kindFromName(const std::string& s) {
  if (s == "cut") return Fault::Kind::Cut;
  if (s == "extra") return Fault::Kind::Extra;
  if (s == "short") return Fault::Kind::Short;
  if (s == "corrupt") return Fault::Kind::Corrupt;
  if (s == "stall") return Fault::Kind::Stall;
  if (s == "trickle") return Fault::Kind::Trickle;
  return Fault::Kind::Status;
}

}  // namespace

struct ServerCore::Impl {
  httplib::Server svr;
  release::ListenQueue queue{svr};
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, std::shared_ptr<const std::string>> files;
  std::filesystem::path root;
  std::string password;
  bool ranges = true;
  bool gzipAlways = false;
  bool validators = true;
  // The version of each stored file (seconds since 1970, one apart), for its "Last-Modified"
  // and "ETag".
  std::map<std::string, std::int64_t> stamps;
  std::int64_t nextStamp = kFirstStamp;
  std::map<std::string, std::deque<Fault>> faults;
  Hold hold;
  int holdGen = 0;  // moves on with every new hold and reset, releasing older waiters
  std::vector<RecordedRequest> log;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds startDelay{0};                        // what a reset goes back to
  int openLimit = 0;                                              // 0: no limit
  std::atomic<int> open = 0;                                      // requests being answered now
  std::map<ConnectionFault, std::unique_ptr<RudeListener>> rude;  // kept until the server stops

  int connectionFaultPort(ConnectionFault kind) {
    std::lock_guard l(mu);
    std::unique_ptr<RudeListener>& r = rude[kind];
    if (!r) r = std::make_unique<RudeListener>(kind);
    return r->port();
  }

  void resetLocked() {
    files.clear();
    root.clear();
    password.clear();
    ranges = true;
    gzipAlways = false;
    validators = true;
    stamps.clear();
    faults.clear();
    delay = startDelay;
    openLimit = 0;
    hold = Hold{};
    ++holdGen;
    log.clear();
    cv.notify_all();
  }

  std::shared_ptr<const std::string> find(const std::string& path) {
    if (auto it = files.find(path); it != files.end()) return it->second;
    if (root.empty() || path.find("..") != std::string::npos) return nullptr;
    auto bytes = readFile(joinManifestPath(root, path));
    if (!bytes) return nullptr;
    return std::make_shared<const std::string>(std::move(*bytes));
  }

  void store(const std::string& path, std::shared_ptr<const std::string> content) {
    files[path] = std::move(content);
    stamps[path] = nextStamp++;
  }

  // The version of what path names in nanoseconds since 1970: its put, or the modification
  // time of the file below root (a file rewritten within a second is a new version too).
  std::int64_t stampOf(const std::string& path) {
    constexpr std::int64_t kNs = 1000000000;
    if (auto it = stamps.find(path); it != stamps.end()) return it->second * kNs;
    if (root.empty()) return kFirstStamp * kNs;
    auto st = statFile(joinManifestPath(root, path));
    return st ? st->modTimeNs : kFirstStamp * kNs;
  }

  bool authorised(const httplib::Request& req) {
    if (password.empty()) return true;
    std::string value = req.get_header_value("Authorization");
    if (value.rfind("Basic ", 0) != 0) return false;
    auto decoded = base64Decode(value.substr(6));
    return decoded && *decoded == "tester:" + password;
  }

  static RecordedRequest recorded(const httplib::Request& req) {
    return {req.path,
            req.get_header_value("Range"),
            req.get_header_value("Authorization"),
            req.get_header_value("Cache-Control"),
            req.get_header_value("User-Agent"),
            req.get_header_value("Accept-Encoding"),
            req.get_header_value("If-None-Match"),
            req.get_header_value("If-Modified-Since")};
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path.size() > 1 ? req.path.substr(1) : "";
    // We answer ranges ourselves so that both a 206 and an ignored range are possible.
    const_cast<httplib::Request&>(req).ranges.clear();

    std::unique_lock lock(mu);
    // A server limiting the requests it answers at once, as nginx's limit_conn does: the one
    // over the limit gets 503 at once.
    if (openLimit > 0 && open >= openLimit) {
      log.push_back(recorded(req));
      res.status = 503;
      res.set_content("busy\n", "text/plain");
      return;
    }
    ++open;
    // Counted down without mu, which the answer may still hold when it leaves.
    struct Leave {
      std::atomic<int>& open;
      ~Leave() { --open; }
    } leave{open};
    if (delay.count() > 0) {
      std::chrono::milliseconds wait = delay;
      lock.unlock();
      std::this_thread::sleep_for(wait);
      lock.lock();
    }
    log.push_back(recorded(req));
    if (!authorised(req)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"download\"");
      res.set_content("unauthorised\n", "text/plain");
      return;
    }
    if (hold.armed && hold.path == path && hold.at < 0) {
      // Holding before the headers: the client waits for a response that does not come.
      hold.armed = false;
      hold.reached = true;
      int gen = holdGen;
      cv.notify_all();
      cv.wait(lock, [&] { return hold.released || stopping || holdGen != gen; });
      if (stopping) return;
    }
    std::optional<Fault> fault;
    if (auto it = faults.find(path); it != faults.end() && !it->second.empty()) {
      Fault& f = it->second.front();
      fault = f;
      if (--f.times <= 0) it->second.pop_front();
    }
    if (fault && fault->kind == Fault::Kind::Status) {
      res.status = fault->status;
      res.set_content("fault\n", "text/plain");
      return;
    }
    // gzip_static: the compressed copy stands in for the file, for requests that accept it.
    std::shared_ptr<const std::string> found;
    bool acceptsGzip =
        lowerAscii(req.get_header_value("Accept-Encoding")).find("gzip") != std::string::npos;
    std::string servedPath = path + ".gz";
    if (acceptsGzip || gzipAlways) found = find(servedPath);
    if (found) {
      res.set_header("Content-Encoding", "gzip");
    } else {
      servedPath = path;
      found = find(path);
    }
    res.set_header("Vary", "Accept-Encoding");
    if (!found) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain");
      return;
    }
    if (validators) {
      // nginx's validators: the modification time and size of the copy served.
      std::int64_t stamp = stampOf(servedPath);
      std::string etag = fmt::format("\"{:x}-{:x}\"", stamp, found->size());
      std::string lastModified = httpDate(stamp / 1000000000);
      res.set_header("ETag", etag);
      res.set_header("Last-Modified", lastModified);
      std::string noneMatch = req.get_header_value("If-None-Match");
      std::string modifiedSince = req.get_header_value("If-Modified-Since");
      // Every condition the request carries must hold, and one at least must be there.
      if ((!noneMatch.empty() || !modifiedSince.empty()) &&
          (noneMatch.empty() || noneMatchHits(noneMatch, etag)) &&
          (modifiedSince.empty() || modifiedSince == lastModified)) {
        res.status = 304;
        return;
      }
    }
    std::shared_ptr<const std::string> content = found;
    if (fault) {
      std::string changed = *found;
      switch (fault->kind) {
        case Fault::Kind::Extra:
          changed += 'x';
          break;
        case Fault::Kind::Short:
          if (!changed.empty()) changed.pop_back();
          break;
        case Fault::Kind::Corrupt:
          if (fault->at < static_cast<std::int64_t>(changed.size())) changed[fault->at] ^= 0x5a;
          break;
        default:
          break;
      }
      content = std::make_shared<const std::string>(std::move(changed));
    }
    std::int64_t size = static_cast<std::int64_t>(content->size());
    std::int64_t from = 0;
    if (ranges && parseOpenRange(req.get_header_value("Range"), from)) {
      if (from >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                          std::to_string(size - 1) + "/" + std::to_string(size));
    } else {
      from = 0;
      res.status = 200;
    }
    std::int64_t cutAt = fault && fault->kind == Fault::Kind::Cut ? fault->at : -1;
    bool stall = fault && fault->kind == Fault::Kind::Stall;
    // Bytes per tick of a trickle; 0 when the body flows.
    std::int64_t trickle = fault && fault->kind == Fault::Kind::Trickle
                               ? std::max<std::int64_t>(1, fault->at / 10)
                               : 0;
    bool held = false;
    std::int64_t holdAt = 0;
    int gen = holdGen;
    if (hold.armed && hold.path == path) {
      hold.armed = false;
      held = true;
      holdAt = hold.at;
    }
    lock.unlock();

    res.set_content_provider(
        static_cast<std::size_t>(size - from), "application/octet-stream",
        [this, content, from, cutAt, held, holdAt, gen, stall, trickle](
            std::size_t offset, std::size_t length, httplib::DataSink& sink) mutable {
          std::int64_t pos = static_cast<std::int64_t>(offset);
          std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(length), kPiece);
          if (stall) {
            // Nothing more comes; the connection closes once the client has gone.
            auto until = std::chrono::steady_clock::now() + kHeldBound;
            while (sink.is_writable() && std::chrono::steady_clock::now() < until) {
              if (stoppedWithin(gen, kTrickleTick)) break;
            }
            return false;
          }
          if (trickle > 0) {
            if (stoppedWithin(gen, kTrickleTick)) return false;
            n = std::min(n, trickle);
          }
          if (cutAt >= 0) {
            if (pos >= cutAt) return false;  // closes the connection mid-body
            n = std::min(n, cutAt - pos);
          }
          if (held) {
            if (pos >= holdAt) {
              std::unique_lock l(mu);
              hold.reached = true;
              cv.notify_all();
              cv.wait(l, [&] { return hold.released || stopping || holdGen != gen; });
              held = false;
              if (stopping) return false;
            } else {
              n = std::min(n, holdAt - pos);
            }
          }
          return sink.write(content->data() + from + pos, static_cast<std::size_t>(n));
        });
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    std::string op = req.path.substr(std::string("/_control/").size());
    auto param = [&](const char* name) { return req.get_param_value(name); };
    res.status = 200;
    if (op == "reset") {
      std::lock_guard l(mu);
      resetLocked();
    } else if (op == "file") {
      std::lock_guard l(mu);
      store(param("path"), std::make_shared<const std::string>(req.body));
    } else if (op == "file-gzip") {
      std::string packed = gzipped(req.body);
      std::lock_guard l(mu);
      store(param("path"), std::make_shared<const std::string>(std::move(packed)));
    } else if (op == "gzip-always") {
      std::lock_guard l(mu);
      gzipAlways = param("on") == "1";
    } else if (op == "validators") {
      std::lock_guard l(mu);
      validators = param("on") == "1";
    } else if (op == "password") {
      std::lock_guard l(mu);
      password = req.body;
    } else if (op == "ranges") {
      std::lock_guard l(mu);
      ranges = param("on") == "1";
    } else if (op == "fault") {
      Fault f;
      f.kind = kindFromName(param("kind"));
      f.status = std::stoi(param("status"));
      f.at = std::stoll(param("at"));
      f.times = std::stoi(param("times"));
      std::lock_guard l(mu);
      faults[param("path")].push_back(f);
    } else if (op == "hold") {
      std::lock_guard l(mu);
      hold = Hold{param("path"), std::stoll(param("bytes")), true, false, false};
      ++holdGen;
    } else if (op == "wait-held") {
      res.set_content(outerWaitHeld() ? "held" : "not held", "text/plain");
    } else if (op == "release") {
      outerRelease();
    } else if (op == "log") {
      // One request per line, fields separated by tabs; none of them can hold a tab.
      std::string out;
      for (const RecordedRequest& r : requests()) {
        out += r.path + "\t" + r.range + "\t" + r.authorization + "\t" + r.cacheControl + "\t" +
               r.userAgent + "\t" + r.acceptEncoding + "\t" + r.ifNoneMatch + "\t" +
               r.ifModifiedSince + "\n";
      }
      res.set_content(out, "text/plain");
    } else if (op == "delay") {
      std::lock_guard l(mu);
      delay = std::chrono::milliseconds(std::stoll(param("ms")));
    } else if (op == "limit-open") {
      std::lock_guard l(mu);
      openLimit = std::stoi(param("n"));
    } else if (op == "connection-fault") {
      res.set_content(std::to_string(connectionFaultPort(connectionFaultFromName(param("kind")))),
                      "text/plain");
    } else if (op == "clear-log") {
      std::lock_guard l(mu);
      log.clear();
    } else {
      res.status = 404;
    }
  }

  // Waits d; true as soon as the server stops or is reset within it.
  bool stoppedWithin(int gen, std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return stopping || holdGen != gen; });
  }

  bool outerWaitHeld() {
    std::unique_lock l(mu);
    return cv.wait_for(l, kHeldBound, [&] { return hold.reached || stopping; }) && hold.reached;
  }

  void outerRelease() {
    std::lock_guard l(mu);
    hold.released = true;
    hold.armed = false;
    cv.notify_all();
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard l(mu);
    return log;
  }
};

ServerCore::ServerCore(bool control, int port) : impl_(std::make_unique<Impl>()) {
  Impl* p = impl_.get();
  p->svr.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // Headers and body go in separate writes; small answers must not wait for delayed ACKs.
  p->svr.set_tcp_nodelay(true);
  if (control) {
    p->svr.Get(R"(/_control/.*)",
               [p](const httplib::Request& q, httplib::Response& r) { p->control(q, r); });
    p->svr.Post(R"(/_control/.*)",
                [p](const httplib::Request& q, httplib::Response& r) { p->control(q, r); });
    p->svr.Put(R"(/_control/.*)",
               [p](const httplib::Request& q, httplib::Response& r) { p->control(q, r); });
  }
  p->svr.Get(R"(/.*)", [p](const httplib::Request& q, httplib::Response& r) { p->serve(q, r); });
  p->port = port == 0 ? p->svr.bind_to_any_port("127.0.0.1")
                      : (p->svr.bind_to_port("127.0.0.1", port) ? port : -1);
  if (p->port > 0) p->queue.deepen();
  p->thread = std::thread([p] { p->svr.listen_after_bind(); });
  // stop() only reaches a server that has started listening; an early destructor would hang.
  while (p->port > 0 && !p->svr.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServerCore::~ServerCore() {
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int ServerCore::port() const { return impl_->port; }
void ServerCore::reset() {
  std::lock_guard l(impl_->mu);
  impl_->resetLocked();
}
void ServerCore::put(const std::string& path, std::string content) {
  std::lock_guard l(impl_->mu);
  impl_->store(path, std::make_shared<const std::string>(std::move(content)));
}
void ServerCore::putCompressed(const std::string& path, const std::string& plain) {
  std::string packed = gzipped(plain);
  std::lock_guard l(impl_->mu);
  impl_->store(path, std::make_shared<const std::string>(std::move(packed)));
}
void ServerCore::sendValidators(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->validators = on;
}
void ServerCore::compressAlways(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->gzipAlways = on;
}
void ServerCore::serveFolder(const std::filesystem::path& dir) {
  std::lock_guard l(impl_->mu);
  impl_->root = dir;
}
void ServerCore::requirePassword(const std::string& password) {
  std::lock_guard l(impl_->mu);
  impl_->password = password;
}
void ServerCore::honourRanges(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->ranges = on;
}
void ServerCore::addFault(const std::string& path, Fault fault) {
  std::lock_guard l(impl_->mu);
  impl_->faults[path].push_back(fault);
}
void ServerCore::holdAfter(const std::string& path, std::int64_t bytes) {
  std::lock_guard l(impl_->mu);
  impl_->hold = Hold{path, bytes, true, false, false};
  ++impl_->holdGen;
}
void ServerCore::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard l(impl_->mu);
  impl_->delay = delay;
}
void ServerCore::setStartDelay(std::chrono::milliseconds delay) {
  std::lock_guard l(impl_->mu);
  impl_->delay = delay;
  impl_->startDelay = delay;
}
void ServerCore::limitOpen(int n) {
  std::lock_guard l(impl_->mu);
  impl_->openLimit = n;
}
int ServerCore::connectionFaultPort(ConnectionFault kind) {
  return impl_->connectionFaultPort(kind);
}
bool ServerCore::waitHeld() { return impl_->outerWaitHeld(); }
void ServerCore::release() { impl_->outerRelease(); }
std::vector<RecordedRequest> ServerCore::requests() const { return impl_->requests(); }
void ServerCore::clearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->log.clear();
}

}  // namespace mk::test
