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

// Hashes a file on a thread of its own as it is written, reading it back through a handle of its
// own: the writer says how far the file is in place and goes on at once, so neither waits for
// the other chunk by chunk, and no chunk buffer is shared. The digest must cover a prefix of the
// file when this starts; it is not touched by anyone else until wait returns. Without a thread it
// hashes in advance itself.
class TrailingDigest {
 public:
  TrailingDigest(PartDigest& digest, std::filesystem::path file);
  // Stops the thread between two reads; what it had not hashed yet stays unhashed.
  ~TrailingDigest();
  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;

  // The file's first length bytes are written and final.
  void advance(std::int64_t length);
  // Waits until the digest covers everything advanced to; the first read failure, which leaves
  // the digest empty. The file is closed while the thread has nothing to read.
  Error wait();

 private:
  void run();

  PartDigest& digest_;
  std::filesystem::path file_;
  std::mutex mu_;  // guards target_, covered_, err_ and stop_
  std::condition_variable cv_;
  std::int64_t target_ = 0;   // advanced to
  std::int64_t covered_ = 0;  // hashed up to
  Error err_;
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
