// The running digest of a ".part" file that grows across attempts, so the finished file is
// checked without being read again: bytes are hashed as they are written, and only bytes the
// digest has not seen (a .part left by an earlier run, or the tail of a failed write) are read
// back, once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>

#include "base/error.hpp"
#include "base/sha256.hpp"
#include "manifest/chunks.hpp"

namespace mk {

class PartDigest {
 public:
  // Brings the digest to the first length bytes of part: what it covers already is not read
  // again; when it covers more than length (the file was cut), it starts over from the first
  // byte. A read failure leaves the digest empty.
  Error catchUp(const std::filesystem::path& part, std::int64_t length);
  // Bytes that now follow what the digest covers.
  void add(std::span<const std::uint8_t> bytes);
  // Forgets everything: the file starts over.
  void reset();
  std::int64_t size() const { return size_; }
  // The digest and size of everything added; the digest is then empty again.
  manifest::FileHash finish();

 private:
  Sha256 sha_;
  std::int64_t size_ = 0;
};

// Adds bytes to a PartDigest on a thread of its own, one span behind the caller, so a rebuild
// reads and checks its next chunk while the last one is hashed. Without a thread it hashes in
// add itself.
class DigestBehind {
 public:
  explicit DigestBehind(PartDigest& digest);
  // Waits for the bytes in hand, then ends the thread.
  ~DigestBehind();
  DigestBehind(const DigestBehind&) = delete;
  DigestBehind& operator=(const DigestBehind&) = delete;

  // Waits until the bytes handed over before are hashed, then hands these over: they must stay
  // as they are until the next add or wait returns.
  void add(std::span<const std::uint8_t> bytes);
  // Waits until everything handed over is hashed.
  void wait();

 private:
  void run();

  PartDigest& digest_;
  std::mutex mu_;  // guards pending_, busy_ and stop_
  std::condition_variable cv_;
  std::span<const std::uint8_t> pending_;
  bool busy_ = false;  // pending_ is handed over and not yet hashed
  bool stop_ = false;
  std::thread thread_;
};

// Writes to a file and adds exactly what was written to a digest.
class DigestingWriter final : public Writer {
 public:
  DigestingWriter(Writer& out, PartDigest& digest) : out_(out), digest_(digest) {}
  Error write(std::span<const std::uint8_t> bytes) override;

 private:
  Writer& out_;
  PartDigest& digest_;
};

}  // namespace mk
