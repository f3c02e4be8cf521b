#include "engine/part_digest.hpp"

#include <algorithm>
#include <system_error>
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

DigestBehind::DigestBehind(PartDigest& digest) : digest_(digest) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Hashed in add instead: slower, never wrong.
  }
}

DigestBehind::~DigestBehind() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DigestBehind::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return busy_ || stop_; });
    if (!busy_) return;  // stopped with nothing in hand
    std::span<const std::uint8_t> bytes = pending_;
    lock.unlock();
    digest_.add(bytes);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void DigestBehind::add(std::span<const std::uint8_t> bytes) {
  if (!thread_.joinable()) {
    digest_.add(bytes);
    return;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
  pending_ = bytes;
  busy_ = true;
  cv_.notify_all();
}

void DigestBehind::wait() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
}

Error DigestingWriter::write(std::span<const std::uint8_t> bytes) {
  if (Error e = out_.write(bytes)) return e;
  digest_.add(bytes);
  return {};
}

}  // namespace mk
