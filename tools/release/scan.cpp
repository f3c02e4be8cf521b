#include "release/scan.hpp"

#include <memory>

#include "base/sha256.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"

namespace mk::release {

namespace {

// Counts what passes through for the progress line.
class CountingReader final : public Reader {
 public:
  CountingReader(Reader& in, Progress* progress) : in_(in), progress_(progress) {}
  std::size_t read(std::span<std::uint8_t> buf, Error& err) override {
    std::size_t n = in_.read(buf, err);
    total_ += static_cast<std::int64_t>(n);
    if (progress_ != nullptr && n > 0) progress_->addCut(static_cast<std::int64_t>(n));
    return n;
  }
  std::int64_t total() const { return total_; }

 private:
  Reader& in_;
  Progress* progress_;
  std::int64_t total_ = 0;
};

}  // namespace

Result<Scanned> scanFile(const std::filesystem::path& path, bool cut, Progress* progress) {
  auto file = File::open(path, File::Mode::Read);
  if (!file) return fail(file.error());
  CountingReader in(*file, progress);
  Sha256 whole;
  Scanned out;
  if (cut) {
    auto chunks = manifest::splitChunks(in, &whole);
    if (!chunks) return fail(chunks.error());
    out.chunks = std::move(*chunks);
  } else {
    // Most files of a game are small: one buffer per thread, kept and never zeroed, instead of
    // a fresh megabyte (cleared and faulted in) for each of thousands of files.
    constexpr std::size_t kBufSize = 1 << 20;
    thread_local std::unique_ptr<std::uint8_t[]> buf;
    if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(kBufSize);
    for (;;) {
      Error err;
      std::size_t n = in.read({buf.get(), kBufSize}, err);
      whole.update(buf.get(), n);
      if (err) return fail(err);
      if (n == 0) break;
    }
  }
  if (Error err = file->close()) return fail(err);
  out.size = in.total();
  out.sha256 = toHex(whole.finish());
  return out;
}

}  // namespace mk::release
