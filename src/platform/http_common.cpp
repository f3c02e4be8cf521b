// The parts of the HTTP client that do not depend on the transport: URL checks, proxy choice
// and reason phrases, so both platforms behave and word their errors alike.
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/http.hpp"

namespace mk::http {

// One shared Error object, so a refusal can be recognised by identity wherever it is wrapped.
const Error kErrRefused = Error::make("the server refused the connection");

namespace {

// The URL in the message has its user info removed first, so a password never appears in a parse
// error.
Error urlError(std::string_view url, std::string_view reason) {
  return Error::make(fmt::format("parse {}: {}", quote(redactUrl(url)), reason));
}

// Where the "user:password@" part of url lies: [begin, end) covering it and its "@", or an
// empty range.
std::pair<std::size_t, std::size_t> userInfoRange(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {0, 0};
  std::size_t begin = sep + 3;
  std::size_t endAuthority = url.find_first_of("/?#", begin);
  std::string_view authority =
      url.substr(begin, endAuthority == url.npos ? url.npos : endAuthority - begin);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {0, 0};
  return {begin, begin + at + 1};
}

// An empty variable counts as unset, so an empty upper-case one falls back to the lower-case name.
std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') return v;
  }
  return {};
}

}  // namespace

bool isLoopbackHost(std::string_view name) {
  std::string host = lowerAscii(name);
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

std::string redactUrl(std::string_view url) {
  auto [begin, end] = userInfoRange(url);
  std::string out(url);
  // An empty range erases nothing, so text without "://" or '@' comes back unchanged.
  out.erase(begin, end - begin);
  return out;
}

std::optional<std::string> urlPassword(std::string_view url) {
  auto [begin, end] = userInfoRange(url);
  if (begin == end) return std::nullopt;
  // The range's end includes the '@', which the minus one drops.
  std::string_view info = url.substr(begin, end - begin - 1);
  std::size_t colon = info.find(':');
  // User info without a colon names no password, giving nullopt; "u:@h" gives an empty password
  // instead.
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view encoded = info.substr(colon + 1);
  std::string password;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // A '%' followed by two hex digits becomes one byte, so "p%40ss" decodes to "p@ss"; a '%'
    // without two hex digits after it is kept as it is.
    int hi = i + 2 < encoded.size() && encoded[i] == '%' ? hexValue(encoded[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(encoded[i + 2]) : -1;
    if (lo >= 0) {
      password += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      password += encoded[i];
    }
  }
  return password;
}

namespace {

bool matchesNoProxy(std::string_view list, const Url& url) {
  std::string host = lowerAscii(url.host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string entry = lowerAscii(
        trimSpace(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start)));
    // After the last entry start moves one past the end, which ends the loop; an empty list still
    // runs once with an empty entry that is skipped.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional port: "host:port" or "[v6]:port".
    int port = 0;
    std::size_t colon = entry.rfind(':');
    bool bracketed = entry.front() == '[';
    // Without brackets a colon splits off a port only when it is the entry's only colon, so a bare
    // "::1" is taken whole.
    bool hasPort = bracketed ? colon != std::string::npos && colon > entry.find(']')
                             : colon != std::string::npos && entry.find(':') == colon;
    if (hasPort) {
      // A port part that is not one to five digits leaves port at 0, which matches any port, but
      // is still cut off the entry.
      std::string digits = entry.substr(colon + 1);
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
          digits.size() <= 5) {
        port = std::atoi(digits.c_str());
      }
      entry.resize(colon);
    }
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    if (port != 0 && port != url.port) continue;
    // A leading dot matches by suffix only: ".example.com" matches "a.example.com" but not
    // "example.com".
    if (entry.front() == '.') {
      if (host.ends_with(entry)) return true;  // ".example.com": sub-domains only
      continue;
    }
    if (host == entry) return true;
    // Without a dot the domain and its sub-domains match; requiring a dot before the suffix keeps
    // "badexample.com" from matching "example.com".
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Url> parseUrl(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail(urlError(url, "invalid control character in URL"));
  }
  std::size_t sep = url.find("://");
  // sep == 0 means "://" with no scheme before it.
  if (sep == std::string_view::npos || sep == 0)
    return fail(urlError(url, "missing protocol scheme"));
  Url out;
  out.scheme = lowerAscii(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") {
    return fail(urlError(url, fmt::format("unsupported protocol scheme {}", quote(out.scheme))));
  }
  std::string_view rest = url.substr(sep + 3);
  std::size_t endAuthority = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, endAuthority);
  std::string_view tail =
      endAuthority == std::string_view::npos ? std::string_view() : rest.substr(endAuthority);
  // Any user info is dropped from the host part; the last '@' ends it.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host loses its brackets, and only ":port" may follow the ']'.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(urlError(url, "missing ']' in host"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return fail(urlError(url, fmt::format("invalid port {} after host", quote(after))));
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(urlError(url, "missing host"));
  if (host.find_first_of(" \"<>\\^`{|}%") != std::string_view::npos) {
    return fail(urlError(url, fmt::format("invalid character in host name {}", quote(host))));
  }
  out.host = std::string(host);
  out.port = out.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    // At most five digits, then 1 to 65535: "0" and "70000" both fail.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::atoi(std::string(port).c_str()) < 1 || std::atoi(std::string(port).c_str()) > 65535) {
      return fail(urlError(url, fmt::format("invalid port {}", quote(port))));
    }
    out.port = std::atoi(std::string(port).c_str());
  }
  // The fragment is cut off; it is never part of the target sent.
  if (std::size_t hash = tail.find('#'); hash != std::string_view::npos)
    tail = tail.substr(0, hash);
  // The target always starts with '/': an empty tail gives "/", and a query-only "?q=1" gives
  // "/?q=1".
  out.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

Result<Request> newRequest(std::string_view url) {
  if (auto u = parseUrl(url); !u) return fail(u.error());
  Request req;
  // The URL is only checked here and stored as given; the other fields keep Request's defaults.
  req.url = std::string(url);
  return req;
}

ProxyEnv ProxyEnv::fromEnvironment() {
  return ProxyEnv{envAny("HTTPS_PROXY", "https_proxy"), envAny("HTTP_PROXY", "http_proxy"),
                  envAny("NO_PROXY", "no_proxy")};
}

std::string proxyFor(const ProxyEnv& env, const Url& url) {
  // The target's scheme picks the variable: an https request uses only HTTPS_PROXY, an http one
  // only HTTP_PROXY.
  const std::string& proxy = url.scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (proxy.empty() || isLoopbackHost(lowerAscii(url.host))) return {};
  if (matchesNoProxy(env.noProxy, url)) return {};
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

std::string_view statusPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // Codes not listed, such as 306 or 599, give an empty phrase.
      return {};
  }
}

std::string reasonOrStandard(int status, std::string reason) {
  // A reason of only spaces counts as none.
  if (trimSpace(reason).empty()) return std::string(statusPhrase(status));
  return std::string(trimSpace(reason));
}

std::optional<Header> parseHeaderLine(std::string_view line) {
  // Status lines are skipped, so a block holding interim responses yields their headers too.
  if (line.starts_with("HTTP/")) return std::nullopt;
  std::size_t colon = line.find(':');
  // A line that starts with ':' has no name and yields nothing.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view name = trimSpace(line.substr(0, colon));
  if (name.empty()) return std::nullopt;
  return Header{std::string(name), std::string(trimSpace(line.substr(colon + 1)))};
}

std::vector<Header> parseHeaderBlock(std::string_view block) {
  std::vector<Header> out;
  while (!block.empty()) {
    std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    // Blank and status lines add nothing; the last line needs no closing newline.
    if (auto h = parseHeaderLine(line)) out.push_back(std::move(*h));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return out;
}

std::string Response::header(std::string_view name) const {
  for (const Header& h : headers_) {
    // Names compare case-insensitively; the first matching header wins, so a repeated header gives
    // only its first value.
    if (lowerAscii(h.name) == lowerAscii(name)) return h.value;
  }
  return {};
}

std::string Response::statusText() const {
  // Without a reason the text is the bare code, as in "599".
  return reason_.empty() ? std::to_string(status_) : fmt::format("{} {}", status_, reason_);
}

namespace {
constexpr std::string_view kStallFormat = "download stalled: less than {:g} KB/s for {:g} s";
}  // namespace

std::string stallText(const Options& options) {
  // {:g} drops trailing zeros: the defaults of 1024 and 30000 ms give "less than 1 KB/s for 30 s",
  // and a rate of 512 gives 0.5.
  return fmt::format(kStallFormat, static_cast<double>(options.minBodyRate) / 1024,
                     static_cast<double>(options.minBodyRateWindow.count()) / 1000);
}

// The bytes one whole window must bring: 1024 B/s over 30000 ms gives 30720.
RateFloor::RateFloor(const Options& options)
    : minBytes_(options.minBodyRate * options.minBodyRateWindow.count() / 1000),
      window_(options.minBodyRateWindow) {}

bool RateFloor::stalled(std::int64_t bytes, std::chrono::nanoseconds waited) {
  // A rate or window of zero turns the check off; nothing is even counted.
  if (minBytes_ <= 0 || window_ <= std::chrono::nanoseconds::zero()) return false;
  bytes_ += bytes;
  waited_ += waited;
  // Until the waiting adds up to a full window no verdict is given, and bytes keep adding up.
  if (waited_ < window_) return false;
  // With the defaults, 20000 bytes after 30 s of waiting is below 30720 and stalls; both counts
  // reset, so waiting beyond the window is not carried into the next one.
  bool slow = bytes_ < minBytes_;
  bytes_ = 0;
  waited_ = std::chrono::nanoseconds::zero();
  return slow;
}

}  // namespace mk::http
