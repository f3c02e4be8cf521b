// In-process: the test binary links cpp-httplib on Linux.
#include "base/sha256.hpp"
#include "support/server_core.hpp"
#include "support/test_server.hpp"

namespace mk::test {

// The in-process server keeps a ServerCore in the Impl, and the methods below pass their calls on
// to it, so tests written against TestServer run the same way here as they do against the separate
// program under Wine.
struct TestServer::Impl {
  ServerCore core;
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {}
TestServer::~TestServer() = default;

// The URL is rebuilt on each call from the port the core reports.
std::string TestServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->core.port());
}
void TestServer::put(const std::string& path, std::string content) {
  impl_->core.put(path, std::move(content));
}
std::string TestServer::putObject(std::string content) {
  // The digest is taken before content is moved into put, because a moved-from string no longer
  // holds the bytes to hash.
  std::string digest = sha256Hex(content);
  put("objects/" + digest, std::move(content));
  return digest;
}
void TestServer::putCompressed(const std::string& path, const std::string& plain) {
  impl_->core.putCompressed(path, plain);
}
void TestServer::compressAlways(bool on) { impl_->core.compressAlways(on); }
void TestServer::serveFolder(const std::filesystem::path& dir) { impl_->core.serveFolder(dir); }
void TestServer::sendValidators(bool on) { impl_->core.sendValidators(on); }
void TestServer::requirePassword(const std::string& password) {
  impl_->core.requirePassword(password);
}
void TestServer::honourRanges(bool on) { impl_->core.honourRanges(on); }
void TestServer::setDelay(std::chrono::milliseconds delay) { impl_->core.setDelay(delay); }
void TestServer::limitOpen(int n) { impl_->core.limitOpen(n); }
void TestServer::addFault(const std::string& path, Fault fault) {
  impl_->core.addFault(path, fault);
}
void TestServer::holdAfter(const std::string& path, std::int64_t bytes) {
  impl_->core.holdAfter(path, bytes);
}
bool TestServer::waitHeld() { return impl_->core.waitHeld(); }
void TestServer::release() { impl_->core.release(); }
// A connection fault has a port of its own on the same host, so only the port differs from url().
std::string TestServer::connectionFaultUrl(ConnectionFault kind) {
  return "http://127.0.0.1:" + std::to_string(impl_->core.connectionFaultPort(kind));
}
std::vector<RecordedRequest> TestServer::requests() const { return impl_->core.requests(); }
void TestServer::clearRequests() { impl_->core.clearRequests(); }

}  // namespace mk::test
