#include "engine/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/client.hpp"
#include "engine/ui.hpp"
#include "engine/update.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

// Passes on at most limit bytes of r, then reports end of stream.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, std::int64_t limit) : r_(r), left_(limit) {}
  std::size_t read(std::span<std::uint8_t> buf, Error& err) override {
    if (left_ <= 0) return 0;
    if (static_cast<std::int64_t>(buf.size()) > left_)
      buf = buf.first(static_cast<std::size_t>(left_));
    std::size_t n = r_.read(buf, err);
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  Reader& r_;
  std::int64_t left_;
};

// Ends the read with ErrPaused once cancel is set.
class CancellableReader final : public Reader {
 public:
  CancellableReader(Reader& r, const std::atomic<bool>* cancel) : r_(r), cancel_(cancel) {}
  std::size_t read(std::span<std::uint8_t> buf, Error& err) override {
    if (cancel_ != nullptr && cancel_->load()) {
      err = kErrPaused;
      return 0;
    }
    return r_.read(buf, err);
  }

 private:
  Reader& r_;
  const std::atomic<bool>* cancel_;
};

}  // namespace

Progress newProgress(const Engine& e, std::int64_t total) {
  return Progress(&e.sink, e.pause, total, e.clock);
}

std::filesystem::path partPath(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  p += ".part";
  return p;
}

void dropLinkedPart(const std::filesystem::path& part) {
  if (auto st = linkStatus(part); st && st->isLink) (void)removeFile(part);
}

Error withRetries(Progress& p, const std::function<Error()>& attempt) {
  for (int k = 1;;) {
    p.hold();
    Error err = attempt();
    if (!err) return {};
    if (is(err, kErrPaused)) continue;
    // A full disk stays full for the next attempt too.
    if (is(err, kErrWrongPassword) || isDiskFullCode(err.code()) || k >= kDownloadAttempts) {
      return err;
    }
    if (p.sink() != nullptr) p.sink()->detail(fmt::format("{}; retrying ({}/5)", err.text(), k));
    p.clock().sleep(std::chrono::seconds(2 * k));
    ++k;
  }
}

Error fetchTo(ServerClient& server, std::string_view name, std::int64_t size,
              std::string_view digest, const std::filesystem::path& dest, PartDigest& hashed,
              Progress& p, const std::atomic<bool>* cancel) {
  dropLinkedPart(dest);
  std::int64_t offset = 0;
  if (auto st = statFile(dest)) offset = st->size;
  if (offset > size) {
    // A whole-object request follows and truncates it anyway.
    (void)removeFile(dest);
    offset = 0;
  }
  p.set(name, offset);
  if (offset == size) return hashed.catchUp(dest, offset);

  auto resp = server.get(server.objectUrl(digest), offset);
  if (!resp) return resp.error();
  if ((*resp)->compressed()) {
    // A compressed range is a range of bytes we do not have: start the object over, whole and
    // with the transport undoing the compression.
    (*resp)->close();
    offset = 0;
    p.set(name, 0);
    resp = server.get(server.objectUrl(digest), 0);
    if (!resp) return resp.error();
    if ((*resp)->compressed()) return Error::make("server sent an encoding it was not asked for");
  }
  http::Response& body = **resp;

  File::Mode mode;
  if (body.status() == 200) {
    p.set(name, 0);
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
  CancellableReader cancellable(counted, cancel);
  LimitedReader limited(cancellable, size - offset + 1);
  DigestingWriter out(*file, hashed);
  // A small object needs no more than itself (and the byte that would show it too long).
  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min<std::int64_t>(kCopyBuffer, size - offset + 1)));
  Error err;
  copy(out, limited, buf, err);
  Error closeErr = file->close();
  body.close();
  if (!err) err = closeErr;
  // A partial file that filled the disk would keep it full for everything else.
  if (err && isDiskFullCode(err.code())) (void)removeFile(dest);
  return err;
}

Error download(ServerClient& server, InstallBatch& installs, const std::filesystem::path& game,
               const manifest::File& f, Progress& p, std::optional<Error> earlier) {
  std::filesystem::path target = joinManifestPath(game, f.path);
  if (Error e = makeDirs(target.parent_path())) return e;
  std::filesystem::path part = partPath(target);

  PartDigest hashed;
  Error err = withRetries(p, [&] {
    if (!earlier) return fetchTo(server, f.path, f.size, f.sha256, part, hashed, p);
    // The bytes fetched ahead are counted here, once.
    std::int64_t have = 0;
    if (auto st = statFile(part)) have = st->size;
    p.set(f.path, std::min(have, f.size));
    Error first = *std::exchange(earlier, std::nullopt);
    // Another connection wrote them, so they are hashed here, once, all of them: a .part longer
    // than the file must fail the check.
    if (!first) first = hashed.catchUp(part, have);
    return first;
  });
  if (err) return err;
  p.finish(f.size);
  return installPart(installs, f, hashed.finish(), part, target, kDamagedDownload);
}

Error installPart(InstallBatch& installs, const manifest::File& f, const manifest::FileHash& hash,
                  const std::filesystem::path& part, const std::filesystem::path& target,
                  std::string_view damaged) {
  if (hash.sha256 != f.sha256 || hash.size != f.size) {
    // Damaged bytes are never kept: the next attempt starts the file over.
    (void)removeFile(part);
    return Error::make(std::string(damaged));
  }
  return installs.add(f.path, hash.size, hash.sha256, part, target);
}

}  // namespace mk
