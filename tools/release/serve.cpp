#include <fmt/format.h>
#include <httplib.h>

#include <memory>

#include "base/text.hpp"
#include "platform/file.hpp"
#include "release/listen_queue.hpp"
#include "release/range.hpp"
#include "release/serve.hpp"

namespace mk::release {

namespace fs = std::filesystem;

namespace {

// A launcher fetches ahead over several connections of its own; each connection holds a thread
// while it is kept alive, so the pool leaves room for a few players at once.
constexpr std::size_t kServeThreads = 64;
// A release is thousands of small objects: a connection closed after a handful of requests
// (the library's default is 5) makes every client reconnect, and its next connection queue
// behind connections still held open by the pool.
constexpr std::size_t kKeepAliveRequests = 10000;

bool sameText(std::string_view a, std::string_view b) {
  // Compared without an early exit so the time taken says nothing about the password.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

class HttpServer final : public DownloadServer {
 public:
  explicit HttpServer(ServeOptions opts) : opts_(std::move(opts)) {
    // Headers and body leave in separate writes; without this each small object would wait for
    // the client's delayed acknowledgement (about 40 ms) before its body is sent.
    srv_.set_tcp_nodelay(true);
    srv_.new_task_queue = [] { return new httplib::ThreadPool(kServeThreads); };
    srv_.set_keep_alive_max_count(kKeepAliveRequests);
    if (!opts_.password.empty()) {
      expectedAuth_ = httplib::make_basic_authentication_header(kServeUser, opts_.password).second;
    }
    srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // cpp-httplib 0.11 applies Range itself and reads past the end of a content provider on
      // ranges beyond the object; ranges are answered here instead, and its own copy is dropped.
      const_cast<httplib::Request&>(req).ranges.clear();
      if (!expectedAuth_.empty() &&
          !sameText(req.get_header_value("Authorization"), expectedAuth_)) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"download folder\", charset=\"UTF-8\"");
        res.set_content("401 unauthorized\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv_.Get("/manifest.json", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      serveFile(opts_.dir / "manifest.json", "application/json", req, res);
    });
    // The signature of a signed release changes with the manifest, so it is never cached either.
    srv_.Get("/manifest.sig", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      serveFile(opts_.dir / "manifest.sig", "application/json", req, res);
    });
    // Chunk and file objects, and chunk deltas (<chunk>.from-<base>).
    srv_.Get(R"(/objects/([0-9a-f]{64}(?:\.from-[0-9a-f]{64})?))",
             [this](const httplib::Request& req, httplib::Response& res) {
               res.set_header("Cache-Control", "public, max-age=31536000, immutable");
               serveFile(opts_.dir / "objects" / std::string(req.matches[1]),
                         "application/octet-stream", req, res);
             });
    srv_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      if (!opts_.log) return;
      std::string range = req.get_header_value("Range");
      std::string length = res.get_header_value("Content-Length");
      opts_.log(fmt::format("{} {} range={} {} {}", req.method, quote(req.path),
                            range.empty() ? "-" : quote(range), res.status,
                            length.empty() ? "0" : length));
    });
  }

  Error bind() {
    if (opts_.port == 0) {
      port_ = srv_.bind_to_any_port("127.0.0.1");
    } else {
      port_ = srv_.bind_to_port("127.0.0.1", opts_.port) ? opts_.port : -1;
    }
    if (port_ < 0) {
      return Error::make(fmt::format("cannot listen on 127.0.0.1:{}", opts_.port));
    }
    queue_.deepen();
    return {};
  }

  int port() const override { return port_; }
  Error run() override {
    if (!srv_.listen_after_bind()) return Error::make("the server stopped with an error");
    return {};
  }
  void stop() override { srv_.stop(); }

 private:
  static void serveFile(const fs::path& path, const char* type, const httplib::Request& req,
                        httplib::Response& res) {
    auto st = statFile(path);
    auto opened = st && !st->isDir ? File::open(path, File::Mode::Read) : fail(Error::make(""));
    if (!opened) {
      res.status = 404;
      res.set_content("404 not found\n", "text/plain");
      return;
    }
    std::int64_t size = st->size;
    res.set_header("Accept-Ranges", "bytes");
    ByteRange r = parseRange(req.get_header_value("Range"), size);
    if (r.kind == ByteRange::Unsatisfiable) {
      res.status = 416;
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      return;
    }
    if (r.kind == ByteRange::Whole) {
      r.start = 0;
      r.length = size;
      res.status = 200;
    } else {
      res.status = 206;
      res.set_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    }
    if (r.length == 0) {
      res.set_content("", type);
      return;
    }
    auto file = std::make_shared<File>(std::move(*opened));
    std::int64_t start = r.start;
    res.set_content_provider(
        static_cast<std::size_t>(r.length), type,
        [file, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::vector<std::uint8_t> buf(std::min<std::size_t>(length, 64 << 10));
          if (file->readAt(buf, start + static_cast<std::int64_t>(offset))) return false;
          return sink.write(reinterpret_cast<const char*>(buf.data()), buf.size());
        });
  }

  ServeOptions opts_;
  std::string expectedAuth_;
  httplib::Server srv_;
  ListenQueue queue_{srv_};
  int port_ = -1;
};

}  // namespace

Result<std::unique_ptr<DownloadServer>> openServer(ServeOptions opts) {
  auto st = statFile(opts.dir);
  if (!st || !st->isDir) {
    return fail(
        Error::make(fmt::format("download folder {} is not a folder", quote(pathText(opts.dir)))));
  }
  auto server = std::make_unique<HttpServer>(std::move(opts));
  if (Error err = server->bind()) return fail(err);
  return std::unique_ptr<DownloadServer>(std::move(server));
}

}  // namespace mk::release
