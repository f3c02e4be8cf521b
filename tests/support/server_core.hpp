// The Linux download-server implementation behind TestServer, also run as the stand-alone
// test_server program for the Windows tests. With control on, /_control/... lets another
// process set it up (see server_core_posix.cpp for the calls).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_server.hpp"

namespace mk::test {

class ServerCore {
 public:
  // Listens on 127.0.0.1:port (0: any free port) in a thread of its own.
  explicit ServerCore(bool control = false, int port = 0);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  int port() const;
  void reset();
  void put(const std::string& path, std::string content);
  void putCompressed(const std::string& path, const std::string& plain);
  void compressAlways(bool on);
  void serveFolder(const std::filesystem::path& dir);
  void sendValidators(bool on);
  void requirePassword(const std::string& password);
  void honourRanges(bool on);
  void addFault(const std::string& path, Fault fault);
  void holdAfter(const std::string& path, std::int64_t bytes);
  // Every answer waits this long before its headers, as a server a round trip away would;
  // requests on different connections wait side by side.
  void setDelay(std::chrono::milliseconds delay);
  // setDelay, kept across reset().
  void setStartDelay(std::chrono::milliseconds delay);
  // At most n requests are answered at once; one more gets 503 at once. 0: no limit.
  void limitOpen(int n);
  // The port of a listener that misbehaves as kind says, made on first use.
  int connectionFaultPort(ConnectionFault kind);
  bool waitHeld();
  void release();
  std::vector<RecordedRequest> requests() const;
  void clearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mk::test
