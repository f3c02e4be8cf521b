// serve: a download folder over HTTP on 127.0.0.1, for trying releases locally. Not for
// production; see README for serving a download folder with nginx.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace mk::release {

struct ServeOptions {
  std::filesystem::path dir;  // the download folder
  int port = 0;               // 0: any free port
  // When not empty, every request needs basic authentication as user "tester" with it.
  std::string password;
  // Receives one line per request: method, path, Range, status and body bytes. Never given
  // credentials. Called on the server's threads.
  std::function<void(const std::string&)> log;
};

inline constexpr const char* kServeUser = "tester";

class DownloadServer {
 public:
  virtual ~DownloadServer() = default;
  virtual int port() const = 0;
  // Serves until stop is called (from any thread).
  virtual Error run() = 0;
  virtual void stop() = 0;
};

// Binds the port; the server answers once run is called. Only /manifest.json and
// /objects/<64 lower-case hexadecimal digits> are served; ranges "bytes=N-", "bytes=N-M" and
// "bytes=-N" give 206, a range past the end 416, anything else the whole object.
Result<std::unique_ptr<DownloadServer>> openServer(ServeOptions opts);

}  // namespace mk::release
