#include "engine/client.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace mk {

namespace {
constexpr int kMaxPrompts = 3;
constexpr std::string_view kUser = "tester";
}  // namespace

Result<std::unique_ptr<http::Response>> get(Launcher& l, std::string_view url,
                                            std::int64_t offset) {
  int prompts = 0;
  bool wrong = false;
  for (;;) {
    auto req = http::newRequest(url);
    if (!req) return fail(req.error());
    std::string password = l.configSnapshot().activePassword;
    if (!password.empty()) req->auth = http::BasicAuth{std::string(kUser), password};
    req->headers.push_back({"Cache-Control", "no-cache"});
    if (offset > 0) req->headers.push_back({"Range", fmt::format("bytes={}-", offset)});

    auto resp = l.client->send(*req);
    if (!resp) return fail(resp.error());
    if ((*resp)->status() != 401) {
      // A password the server just accepted is stored before anyone sees the response.
      l.saveConfig();
      return resp;
    }
    (*resp)->close();
    if (!password.empty()) {
      std::lock_guard lock(l.cfgMu);
      l.cfg.activePassword.clear();
      wrong = true;
    }
    for (;;) {
      {
        std::lock_guard lock(l.cfgMu);
        if (!l.cfg.activePassword.empty()) break;
      }
      if (prompts >= kMaxPrompts || l.ui == nullptr) return fail(kErrWrongPassword);
      auto [answer, ok] = l.ui->askPassword(wrong);
      if (!ok) return fail(kErrWrongPassword);
      ++prompts;
      std::lock_guard lock(l.cfgMu);
      l.cfg.activePassword = std::string(trimSpace(answer));
    }
  }
}

Result<std::string> fetchManifestBytes(Launcher& l) {
  auto resp = get(l, l.configSnapshot().url + "/manifest.json", 0);
  if (!resp) {
    if (is(resp.error(), kErrWrongPassword)) return fail(kErrWrongPassword);
    return fail(kErrUnreachable.withDetail(resp.error()));
  }
  http::Response& r = **resp;
  if (r.status() != 200) return fail(Error::make("download server answered " + r.statusText()));
  std::string out;
  std::uint8_t buf[64 * 1024];
  while (static_cast<std::int64_t>(out.size()) < kManifestLimit) {
    std::size_t want =
        std::min<std::int64_t>(sizeof buf, kManifestLimit - static_cast<std::int64_t>(out.size()));
    Error err;
    std::size_t n = r.read(std::span<std::uint8_t>(buf, want), err);
    out.append(reinterpret_cast<const char*>(buf), n);
    if (err) return fail(err);
    if (n == 0) break;
  }
  return out;
}

}  // namespace mk
