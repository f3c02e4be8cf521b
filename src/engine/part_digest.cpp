/*
 * Keeps a SHA-256 over a growing .part file in three ways: PartDigest adds bytes as they arrive
 * and reads back only what it lacks, DigestingWriter feeds every byte it writes into one, and
 * TrailingDigest hashes behind a writer on a thread of its own. The writer calls advance with each
 * length now final, then wait before using the digest; between the two, the thread reads through
 * its own handle and takes the lock only to pick and record a step. When no thread could start,
 * advance catches up in place instead.
 */
#include "engine/part_digest.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/file.hpp"

namespace mk {

namespace {
// One mebibyte: the largest single read of a catch-up or trailing step, which bounds the buffer
// whatever the file size.
constexpr std::int64_t kCatchUpStep = 1 << 20;
}  // namespace

Error PartDigest::catchUp(const std::filesystem::path& part, std::int64_t length) {
  // A digest longer than the file cannot be trimmed, so it starts over: size 10 with length 4
  // resets to 0 and reads all 4 bytes.
  if (size_ > length) reset();
  if (size_ == length) return {};
  auto file = File::open(part, File::Mode::Read);
  if (!file) {
    reset();
    return file.error();
  }
  // Sized to the smaller of one step and the gap, so a 3-byte gap allocates 3 bytes, not a whole
  // step.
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

TrailingDigest::TrailingDigest(PartDigest& digest, std::filesystem::path file)
    : digest_(digest), file_(std::move(file)), target_(digest.size()), covered_(digest.size()) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Hashed in advance instead: slower, never wrong.
  }
}

TrailingDigest::~TrailingDigest() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TrailingDigest::run() {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(kCatchUpStep));
  File file;
  std::unique_lock lock(mu_);
  for (;;) {
    if (covered_ >= target_ || err_) (void)file.close();  // nothing to read for now
    // After an error this waits only for stop: later advances are never hashed.
    cv_.wait(lock, [this] { return stop_ || (!err_ && covered_ < target_); });
    if (stop_) return;
    // One step at a time, so that a stop is seen between any two reads.
    auto bytes =
        std::span(buf).first(static_cast<std::size_t>(std::min(kCatchUpStep, target_ - covered_)));
    const std::int64_t at = covered_;
    // The read runs outside the lock so advance and wait do not block behind disk reads; at and
    // bytes were fixed under it, and only this thread moves covered_.
    lock.unlock();
    Error e;
    if (!file.isOpen()) {
      if (auto opened = File::open(file_, File::Mode::Read)) {
        file = std::move(*opened);
      } else {
        e = opened.error();
      }
    }
    if (!e) e = file.readAt(bytes, at);
    if (!e) digest_.add(bytes);
    lock.lock();
    if (e) {
      // A failure empties the digest and latches err_, which wait then returns.
      digest_.reset();
      err_ = std::move(e);
    } else {
      covered_ += std::ssize(bytes);
    }
    cv_.notify_all();
  }
}

void TrailingDigest::advance(std::int64_t length) {
  if (!thread_.joinable()) {
    // Inline path: catchUp hashes from what the digest covers up to length at once; covered_ moves
    // even on error, since err_ blocks any further work.
    if (!err_ && length > covered_) {
      err_ = digest_.catchUp(file_, length);
      covered_ = length;
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Targets only grow: an equal or smaller length changes nothing and wakes no one.
    if (length <= target_) return;
    target_ = length;
  }
  cv_.notify_all();
}

Error TrailingDigest::wait() {
  if (!thread_.joinable()) return err_;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_ || covered_ >= target_; });
  return err_;
}

Error DigestingWriter::write(std::span<const std::uint8_t> bytes) {
  if (Error e = out_.write(bytes)) return e;
  digest_.add(bytes);
  return {};
}

}  // namespace mk
