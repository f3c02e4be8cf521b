/*
 * Sends requests to the download server and fetches its small documents. get builds each request
 * with no-cache, an optional Range, the caller's extra headers and basic authentication when
 * mayCarryPassword allows it, then loops: any non-401 answer is returned, while a 401 clears a
 * refused password and prompts through the sink before the same request is sent again. fetchSmall
 * adds conditional headers from kept validators, maps get's errors and reads a 200 body up to its
 * limit. fetchManifest and fetchSignature pass their limits to it, and the Bytes variants pass
 * empty validators.
 */
#include "engine/client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/io.hpp"
#include "base/text.hpp"

namespace mk {

const Error kErrPasswordNeedsHttps = Error::make(
    "the download server asks for a password, but its address is plain http: a password is "
    "sent only over https (or to this computer itself); use the https address of the download "
    "folder");

namespace {
// A limit per call to get, since the count lives in that call; an earlier call's prompts do not
// reduce it.
constexpr int kMaxPrompts = 3;
constexpr std::string_view kUser = "tester";
}  // namespace

// A url that fails to parse gives false, so the request goes without the password.
bool mayCarryPassword(std::string_view url) {
  auto u = http::parseUrl(url);
  return u && (u->scheme == "https" || http::isLoopbackHost(u->host));
}

Result<std::unique_ptr<http::Response>> ServerClient::get(std::string_view url, std::int64_t offset,
                                                          const std::atomic<bool>* cancel,
                                                          std::span<const http::Header> extra) {
  // wrong tells the sink that the password just sent was refused, not merely missing.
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
    req->headers.insert(req->headers.end(), extra.begin(), extra.end());

    auto resp = http_.send(*req);
    if (!resp) return fail(resp.error());
    // Any status but 401 ends the loop, including 404 or 500; callers judge the status.
    if ((*resp)->status() != 401) {
      // A password the server just accepted is stored before anyone sees the response. A failed
      // save keeps it in memory for this run; the request itself went through.
      if (sink_ != nullptr) (void)settings_.save();
      return resp;
    }
    (*resp)->close();
    // No password was sent, so asking for one would only bring the same 401 again.
    if (!allowed) return fail(kErrPasswordNeedsHttps);
    if (sink_ == nullptr) return fail(kErrWrongPassword);
    // An empty password means the request carried none, so the first prompt is not flagged as
    // wrong.
    if (!password.empty()) {
      settings_.setActivePassword("");
      wrong = true;
    }
    // An answer trimmed to nothing keeps the loop asking and still counts: three blank answers end
    // in kErrWrongPassword.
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
  auto got = fetchManifest({});
  if (!got) return fail(got.error());
  return std::move(got->bytes);
}

Result<std::string> ServerClient::fetchSignatureBytes() {
  auto got = fetchSignature({});
  if (!got) return fail(got.error());
  return std::move(got->bytes);
}

Result<Fetched> ServerClient::fetchManifest(const Validators& kept) {
  return fetchSmall("manifest.json", kManifestLimit, false, kept);
}

Result<Fetched> ServerClient::fetchSignature(const Validators& kept) {
  return fetchSmall("manifest.sig", kSignatureLimit, true, kept);
}

Result<Fetched> ServerClient::fetchSmall(std::string_view name, std::int64_t limit,
                                         bool notFoundEmpty, const Validators& kept) {
  std::vector<http::Header> conditions;
  if (!kept.etag.empty()) conditions.push_back({"If-None-Match", kept.etag});
  if (!kept.lastModified.empty()) conditions.push_back({"If-Modified-Since", kept.lastModified});
  // Offset 0 sends no Range header, so the whole document is asked for.
  auto resp = get(settings_.url() + "/" + std::string(name), 0, nullptr, conditions);
  if (!resp) {
    // Both password errors are passed on as themselves so that callers can tell them from an
    // unreachable server.
    if (is(resp.error(), kErrWrongPassword)) return fail(kErrWrongPassword);
    if (is(resp.error(), kErrPasswordNeedsHttps)) return fail(kErrPasswordNeedsHttps);
    return fail(kErrUnreachable.withDetail(resp.error()));
  }
  http::Response& r = **resp;
  Fetched out;
  // Without condition headers a 304 falls through to the non-200 error below.
  if (r.status() == 304 && !conditions.empty()) {
    out.notModified = true;
    return out;
  }
  if (notFoundEmpty && r.status() == 404) return out;
  if (r.status() != 200) return fail(Error::make("download server answered " + r.statusText()));
  // A manifest of many files is megabytes: read into one buffer of the announced size.
  std::int64_t announced = 0;
  // For a compressed body Content-Length counts the compressed bytes, so announced stays 0; a
  // missing or unparsable header also leaves it 0.
  if (!r.compressed()) {
    const std::string length = r.header("Content-Length");
    std::from_chars(length.data(), length.data() + length.size(), announced);
  }
  auto bytes = readAllBounded(r, limit, announced);
  if (!bytes) return fail(bytes.error());
  out.bytes = std::move(*bytes);
  // Kept by the caller for the next conditional request.
  out.validators = {r.header("ETag"), r.header("Last-Modified")};
  return out;
}

std::string ServerClient::objectUrl(std::string_view digest) const {
  std::string url = settings_.url();
  url += "/objects/";
  url += digest;
  return url;
}

}  // namespace mk
