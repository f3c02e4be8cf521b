#include "engine/part_digest.hpp"

#include <algorithm>
#include <vector>

#include "platform/file.hpp"

namespace mk {

namespace {
constexpr std::int64_t kCatchUpStep = 1 << 20;
}  // namespace

Error PartDigest::catchUp(const std::filesystem::path& part, std::int64_t length) {
  if (size_ > length) reset();
  if (size_ == length) return {};
  auto file = File::open(part, File::Mode::Read);
  if (!file) {
    reset();
    return file.error();
  }
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(kCatchUpStep, length - size_)));
  while (size_ < length) {
    auto piece = std::span(buf).first(
        static_cast<std::size_t>(std::min(static_cast<std::int64_t>(buf.size()), length - size_)));
    if (Error e = file->readAt(piece, size_)) {
      reset();
      return e;
    }
    add(piece);
  }
  return {};
}

void PartDigest::add(std::span<const std::uint8_t> bytes) {
  sha_.update(bytes);
  size_ += static_cast<std::int64_t>(bytes.size());
}

void PartDigest::reset() {
  (void)sha_.finish();
  size_ = 0;
}

manifest::FileHash PartDigest::finish() {
  manifest::FileHash h{toHex(sha_.finish()), size_};
  size_ = 0;
  return h;
}

Error DigestingWriter::write(std::span<const std::uint8_t> bytes) {
  if (Error e = out_.write(bytes)) return e;
  digest_.add(bytes);
  return {};
}

}  // namespace mk
