#include "engine/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/io.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "engine/ui.hpp"

namespace mk {

const Error kErrBusy = Error::make("the download server is busy");

namespace {

// A small object needs no more than itself (and the byte that would show it too long).
constexpr std::int64_t kCopyBuffer = 1 << 20;
// What a connection holds of a chunk at a time.
constexpr std::int64_t kStreamStep = 64 << 10;

// Passes on at most limit bytes of r, then reports end of stream.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, std::int64_t limit) : r_(r), left_(limit) {}
  std::size_t read(std::span<std::uint8_t> buf, Error& err) override {
    if (left_ <= 0) return 0;
    if (static_cast<std::int64_t>(buf.size()) > left_) {
      buf = buf.first(static_cast<std::size_t>(left_));
    }
    std::size_t n = r_.read(buf, err);
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  Reader& r_;
  std::int64_t left_;
};

// Retry-After as a number of seconds (the date form is not worth a clock of its own here).
std::chrono::milliseconds parseRetryAfter(std::string_view value) {
  value = trimSpace(value);
  long long seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size() || seconds < 0) return kBusyWait;
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), kMaxRetryAfter);
}

}  // namespace

bool isBusy(const Error& err) { return is(err, kErrBusy) || is(err, http::kErrRefused); }

std::filesystem::path partPath(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  p += ".part";
  return p;
}

void dropLinkedPart(const std::filesystem::path& part) {
  if (auto st = linkStatus(part); st && st->isLink) (void)removeFile(part);
}

Result<std::unique_ptr<http::Response>> ObjectFetcher::request(std::string_view digest,
                                                               std::int64_t offset) {
  auto resp = server_.get(server_.objectUrl(digest), offset, cancel_);
  if (!resp) {
    if (is(resp.error(), http::kErrRefused)) retryAfter_ = kBusyWait;
    return resp;
  }
  int status = (*resp)->status();
  if (status == 429 || status == 503) {
    retryAfter_ = parseRetryAfter((*resp)->header("Retry-After"));
    Error busy = Error::make(fmt::format("server answered {}", (*resp)->statusText()), kErrBusy);
    (*resp)->close();
    return fail(busy);
  }
  return resp;
}

Error withRetries(Progress& p, const ObjectFetcher& from, ConnectionPool* pool,
                  const std::function<Error()>& attempt) {
  for (int k = 1;;) {
    p.hold();
    Error err = attempt();
    if (err.ok()) return {};
    if (is(err, kErrPaused)) continue;
    // A server at its limit of connections counts ours: one fewer, and the same attempt again.
    if (isBusy(err) && pool != nullptr && pool->giveUpConnection()) {
      p.clock().sleep(from.retryAfter());
      continue;
    }
    // A full disk stays full for the next attempt too.
    if (is(err, kErrWrongPassword) || isDiskFullCode(err.code()) || k >= kDownloadAttempts) {
      return err;
    }
    if (p.sink() != nullptr) p.sink()->detail(fmt::format("{}; retrying ({}/5)", err.text(), k));
    p.clock().sleep(std::chrono::seconds(2 * k));
    ++k;
  }
}

Error fetchTo(ObjectFetcher& from, ObjectRef object, const std::filesystem::path& dest,
              PartDigest& hashed, Progress& p) {
  dropLinkedPart(dest);
  std::int64_t offset = 0;
  if (auto st = statFile(dest)) offset = st->size;
  if (offset > object.size) {
    // A whole-object request follows and truncates it anyway.
    (void)removeFile(dest);
    offset = 0;
  }
  p.set(offset);
  if (offset == object.size) return hashed.catchUp(dest, offset);

  auto resp = from.request(object.sha256, offset);
  if (!resp) return resp.error();
  if ((*resp)->compressed()) {
    // A compressed range is a range of bytes we do not have: start the object over, whole and
    // with the transport undoing the compression.
    (*resp)->close();
    offset = 0;
    p.set(0);
    resp = from.request(object.sha256, 0);
    if (!resp) return resp.error();
    if ((*resp)->compressed()) return Error::make("server sent an encoding it was not asked for");
  }
  http::Response& body = **resp;

  File::Mode mode;
  if (body.status() == 200) {
    p.set(0);
    mode = File::Mode::Truncate;
    offset = 0;
  } else if (body.status() == 206) {
    mode = File::Mode::Append;
  } else {
    return Error::make(fmt::format("server answered {}", body.statusText()));
  }
  // The head kept from before is hashed once, here; what this attempt writes is hashed as it
  // is written.
  if (mode == File::Mode::Truncate) {
    hashed.reset();
  } else if (Error e = hashed.catchUp(dest, offset)) {
    return e;
  }
  auto file = File::open(dest, mode);
  if (!file) return file.error();

  CountingReader counted(body, p);
  LimitedReader limited(counted, object.size - offset + 1);
  DigestingWriter out(*file, hashed);
  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min(kCopyBuffer, object.size - offset + 1)));
  Error err;
  copy(out, limited, buf, err);
  Error closeErr = file->close();
  body.close();
  if (err.ok()) err = closeErr;
  // A partial file that filled the disk would keep it full for everything else.
  if (err && isDiskFullCode(err.code())) (void)removeFile(dest);
  return err;
}

Error fetchChunkAt(ObjectFetcher& from, const manifest::Chunk& c, File& out, std::int64_t offset,
                   Progress& p) {
  auto resp = from.request(c.sha256, 0);
  if (!resp) return resp.error();
  http::Response& body = **resp;
  if (body.status() != 200) {
    return Error::make(fmt::format("server answered {}", body.statusText()));
  }
  CountingReader counted(body, p);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(kStreamStep, c.size + 1)));
  Sha256 sha;
  std::int64_t got = 0;
  Error err;
  // One byte past the chunk is read to tell a body that is too long; it is never written.
  while (got <= c.size) {
    auto room = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), c.size + 1 - got));
    std::size_t n = counted.read(std::span(buf).first(room), err);
    auto inside = static_cast<std::size_t>(std::max<std::int64_t>(
        0, std::min<std::int64_t>(static_cast<std::int64_t>(n), c.size - got)));
    if (inside > 0) {
      auto bytes = std::span<const std::uint8_t>(buf).first(inside);
      if (Error e = out.writeAt(bytes, offset + got)) {
        err = e;
        got += static_cast<std::int64_t>(n);
        break;
      }
      sha.update(bytes);
    }
    got += static_cast<std::int64_t>(n);
    if (err || n == 0) break;
  }
  body.close();
  if (err.ok() && (got != c.size || c.sha256.size() != 64 || toHex(sha.finish()) != c.sha256)) {
    err = Error::make(std::string(kDamagedPiece));
  }
  // A failed attempt leaves the progress as it found it.
  if (err) p.takeBack(got);
  return err;
}

Result<std::string> fetchDelta(ObjectFetcher& from, std::string_view name, std::int64_t size,
                               Progress& p) {
  auto resp = from.request(name, 0);
  if (!resp) return fail(resp.error());
  http::Response& body = **resp;
  if (body.status() != 200) {
    return fail(Error::make(fmt::format("server answered {}", body.statusText())));
  }
  const std::int64_t before = p.file();
  CountingReader counted(body, p);
  // One byte past the delta's size tells a body that is too long.
  auto bytes = readAllBounded(counted, size + 1);
  body.close();
  if (bytes && std::ssize(*bytes) == size) return bytes;
  p.takeBack(p.file() - before);
  return fail(bytes ? Error::make(std::string(kDamagedPiece)) : bytes.error());
}

}  // namespace mk
