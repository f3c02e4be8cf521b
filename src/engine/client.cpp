#include "engine/client.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace mk {

const Error kErrPasswordNeedsHttps = Error::make(
    "the download server asks for a password, but its address is plain http: a password is "
    "sent only over https (or to this computer itself); use the https address of the download "
    "folder");

namespace {
constexpr int kMaxPrompts = 3;
constexpr std::string_view kUser = "tester";
}  // namespace

bool mayCarryPassword(std::string_view url) {
  auto u = http::parseUrl(url);
  return u && (u->scheme == "https" || http::isLoopbackHost(u->host));
}

Result<std::unique_ptr<http::Response>> ServerClient::get(std::string_view url, std::int64_t offset,
                                                          const std::atomic<bool>* cancel) {
  int prompts = 0;
  bool wrong = false;
  for (;;) {
    auto req = http::newRequest(url);
    if (!req) return fail(req.error());
    const bool allowed = mayCarryPassword(url);
    std::string password = allowed ? settings_.activePassword() : std::string();
    if (!password.empty()) req->auth = http::BasicAuth{std::string(kUser), password};
    req->headers.push_back({"Cache-Control", "no-cache"});
    if (offset > 0) req->headers.push_back({"Range", fmt::format("bytes={}-", offset)});
    req->cancel = cancel;

    auto resp = http_.send(*req);
    if (!resp) return fail(resp.error());
    if ((*resp)->status() != 401) {
      // A password the server just accepted is stored before anyone sees the response. A failed
      // save keeps it in memory for this run; the request itself went through.
      if (sink_ != nullptr) (void)settings_.save();
      return resp;
    }
    (*resp)->close();
    if (!allowed) return fail(kErrPasswordNeedsHttps);
    if (sink_ == nullptr) return fail(kErrWrongPassword);
    if (!password.empty()) {
      settings_.setActivePassword("");
      wrong = true;
    }
    while (settings_.activePassword().empty()) {
      if (prompts >= kMaxPrompts || sink_ == nullptr) return fail(kErrWrongPassword);
      auto [answer, ok] = sink_->askPassword(wrong);
      if (!ok) return fail(kErrWrongPassword);
      ++prompts;
      settings_.setActivePassword(std::string(trimSpace(answer)));
    }
  }
}

Result<std::string> ServerClient::fetchManifestBytes() {
  return fetchSmall("manifest.json", kManifestLimit, false);
}

Result<std::string> ServerClient::fetchSignatureBytes() {
  return fetchSmall("manifest.sig", kSignatureLimit, true);
}

Result<std::string> ServerClient::fetchSmall(std::string_view name, std::int64_t limit,
                                             bool notFoundEmpty) {
  auto resp = get(settings_.url() + "/" + std::string(name), 0);
  if (!resp) {
    if (is(resp.error(), kErrWrongPassword)) return fail(kErrWrongPassword);
    if (is(resp.error(), kErrPasswordNeedsHttps)) return fail(kErrPasswordNeedsHttps);
    return fail(kErrUnreachable.withDetail(resp.error()));
  }
  http::Response& r = **resp;
  if (notFoundEmpty && r.status() == 404) return std::string();
  if (r.status() != 200) return fail(Error::make("download server answered " + r.statusText()));
  std::string out;
  std::uint8_t buf[64 * 1024];
  while (static_cast<std::int64_t>(out.size()) < limit) {
    std::size_t want =
        std::min<std::int64_t>(sizeof buf, limit - static_cast<std::int64_t>(out.size()));
    Error err;
    std::size_t n = r.read(std::span<std::uint8_t>(buf, want), err);
    out.append(reinterpret_cast<const char*>(buf), n);
    if (err) return fail(err);
    if (n == 0) break;
  }
  return out;
}

std::string ServerClient::objectUrl(std::string_view digest) const {
  std::string url = settings_.url();
  url += "/objects/";
  url += digest;
  return url;
}

}  // namespace mk
