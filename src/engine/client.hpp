// Requests to the download server: the one request routine with the password prompts, and the
// manifest fetch.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/settings.hpp"
#include "engine/ui.hpp"
#include "platform/http.hpp"

namespace mk {

// Why a password is not sent: plain http to a host outside the loopback range. One object,
// recognised by identity like the engine's other error values.
extern const Error kErrPasswordNeedsHttps;

// True when a request to url may carry the password: https, or a host in the loopback range.
// Basic authentication shows the password to everyone on the path unless TLS hides it.
bool mayCarryPassword(std::string_view url);

// The manifest is read up to this many bytes; a longer one comes back cut and fails to parse.
inline constexpr std::int64_t kManifestLimit = 64 * 1024 * 1024;
// A signature file is a few hundred bytes; anything much longer is not one.
inline constexpr std::int64_t kSignatureLimit = 64 * 1024;

// What identifies the version of a document the server sent: the validators of its answer,
// as it wrote them. Both empty: the server sent none, and the document cannot be asked for
// conditionally.
struct Validators {
  std::string etag;          // ETag
  std::string lastModified;  // Last-Modified
  bool empty() const { return etag.empty() && lastModified.empty(); }
};

// A document as the server answered a request for it.
struct Fetched {
  // 304: the copy whose validators went with the request is still the server's; bytes is
  // empty.
  bool notModified = false;
  std::string bytes;
  Validators validators;  // of this answer
};

// The download server: the one request routine with the password prompts, and the manifest
// fetch. Cheap to make; runs on the task that runs the update engine.
class ServerClient {
 public:
  // sink may be null: the client of a helper thread, which never prompts and never changes or
  // saves the settings (that stays with the run's own loop); a 401 then ends at once with the
  // wrong-password error.
  ServerClient(Settings& settings, http::Client& http, UpdateSink* sink)
      : settings_(settings), http_(http), sink_(sink) {}

  // GETs url with "Cache-Control: no-cache", a "Range" from offset when offset > 0, and basic
  // authentication (user "tester") while a password is in effect. A 401 forgets the password
  // and asks the player through the sink, at most three times per call; cancelling or running
  // out gives kErrWrongPassword. A password is never sent over plain http to a host outside the
  // loopback range: such a request goes without it, and its 401 ends in an error
  // without asking (kErrPasswordNeedsHttps). Every other response saves the settings and is
  // returned, whatever its status; the caller owns it. A transport failure is returned at once,
  // unchanged. cancel, when given, ends the request in flight with kErrPaused once it is set;
  // extra headers go with every request of the call, the retries after a password included.
  Result<std::unique_ptr<http::Response>> get(std::string_view url, std::int64_t offset,
                                              const std::atomic<bool>* cancel = nullptr,
                                              std::span<const http::Header> extra = {});

  // The bytes of <url>/manifest.json (at most kManifestLimit). kErrWrongPassword and
  // kErrPasswordNeedsHttps come back as they are; any other failure to get a response is
  // kErrUnreachable with the cause's text; a status other than 200 is "download server answered
  // <code> <reason>".
  Result<std::string> fetchManifestBytes();

  // The bytes of <url>/manifest.sig (at most kSignatureLimit), with the manifest's error rules;
  // a 404 gives an empty text, which the signature check refuses as missing.
  Result<std::string> fetchSignatureBytes();

  // The same two documents asked for conditionally: with "If-None-Match" / "If-Modified-Since"
  // from kept when it holds validators, so that a 304 can answer that the kept copy is still
  // current. A 304 to a request that carried no validators is an unexpected status like any
  // other. The manifest may come compressed; the transport undoes that.
  Result<Fetched> fetchManifest(const Validators& kept);
  Result<Fetched> fetchSignature(const Validators& kept);

  // The download folder URL, as the settings hold it.
  std::string folderUrl() const { return settings_.url(); }

  // <url>/objects/<digest>.
  std::string objectUrl(std::string_view digest) const;

 private:
  // GETs <url>/<name>, conditionally on kept, and reads up to limit bytes; notFoundEmpty turns a
  // 404 into no bytes.
  Result<Fetched> fetchSmall(std::string_view name, std::int64_t limit, bool notFoundEmpty,
                             const Validators& kept);

  Settings& settings_;
  http::Client& http_;
  UpdateSink* sink_;
};

}  // namespace mk
