#include "release/store.hpp"

#include <fmt/format.h>

#include "release/gzip.hpp"

#include <algorithm>
#include <random>
#include <vector>

namespace mk::release {

namespace fs = std::filesystem;

fs::path temporaryBeside(const fs::path& target) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = target;
  tmp += fmt::format(".tmp-{:016x}", rng());
  return tmp;
}

Error ObjectStore::prepare() const { return makeDirs(dir_); }

bool ObjectStore::has(std::string_view digest) const {
  auto st = statFile(pathOf(digest));
  return st && !st->isDir;
}

namespace {

// size bytes of a file from offset.
class RangeReader final : public Reader {
 public:
  RangeReader(File& file, std::int64_t offset, std::int64_t size)
      : file_(file), pos_(offset), left_(size) {}
  std::size_t read(std::span<std::uint8_t> buf, Error& err) override {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, std::ssize(buf)));
    if (n == 0) return 0;
    if (Error e = file_.readAt(buf.first(n), pos_)) {
      err = e;
      return 0;
    }
    pos_ += static_cast<std::int64_t>(n);
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  File& file_;
  std::int64_t pos_;
  std::int64_t left_;
};

}  // namespace

bool ObjectStore::hasCompressed(std::string_view digest) const {
  auto st = statFile(compressedPathOf(digest));
  return st && !st->isDir;
}

Result<std::int64_t> ObjectStore::putCompressed(const fs::path& src, std::int64_t offset,
                                                std::int64_t size, std::string_view digest) const {
  fs::path target = compressedPathOf(digest);
  fs::path tmp = temporaryBeside(target);
  auto in = File::open(src, File::Mode::Read);
  if (!in) return fail(in.error());
  auto out = File::open(tmp, File::Mode::Create);
  if (!out) return fail(out.error());
  RangeReader range(*in, offset, size);
  auto packed = gzip(range, *out);
  Error err = packed ? out->sync() : packed.error();
  if (Error closeErr = out->close(); err.ok()) err = closeErr;
  // A copy that saves less than a tenth costs the server a file for little gain.
  bool keep = err.ok() && *packed <= size - size / 10;
  if (keep) err = renameFile(tmp, target);
  if (err || !keep) (void)removeFile(tmp);  // the error, if any, is the one that matters
  if (err) return fail(err);
  return keep ? *packed : 0;
}

Error copyRangeByReads(const fs::path& from, std::int64_t offset, std::int64_t size,
                       const fs::path& to, std::atomic<std::int64_t>* written) {
  auto src = File::open(from, File::Mode::Read);
  if (!src) return src.error();
  auto out = File::open(to, File::Mode::Truncate);
  if (!out) return out.error();
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::int64_t>(size, 1 << 20)));
  Error err;
  for (std::int64_t done = 0; done < size && err.ok();) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - done, std::ssize(buf)));
    std::span<std::uint8_t> part(buf.data(), n);
    err = src->readAt(part, offset + done);
    if (err.ok()) err = out->write(part);
    done += static_cast<std::int64_t>(n);
    if (err.ok() && written != nullptr) *written += static_cast<std::int64_t>(n);
  }
  Error closeErr = out->close();
  return err ? err : closeErr;
}

Error ObjectStore::put(const fs::path& src, std::int64_t offset, std::int64_t size,
                       std::string_view digest, std::atomic<std::int64_t>* written) const {
  fs::path target = pathOf(digest);
  fs::path tmp = temporaryBeside(target);
  Error err = copyRange(src, offset, size, tmp, written);
  if (err.ok()) err = renameFile(tmp, target);
  if (err) {
    (void)removeFile(tmp);  // the error above is the one that matters
    return err;
  }
  return {};
}

Error ObjectStore::putBytes(const std::string& name, std::span<const std::uint8_t> data) const {
  // As put: the name is made durable by the rename, the bytes are not flushed one object at a
  // time (a release writes thousands; verify finds any the disk lost).
  fs::path target = pathOf(name);
  fs::path tmp = temporaryBeside(target);
  auto out = File::open(tmp, File::Mode::Create);
  if (!out) return out.error();
  Error err = out->write(data);
  if (Error closeErr = out->close(); !err) err = closeErr;
  if (!err) err = renameFile(tmp, target);
  if (err) (void)removeFile(tmp);  // the error above is the one that matters
  return err;
}

}  // namespace mk::release
