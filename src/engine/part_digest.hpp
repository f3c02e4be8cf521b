// The running digest of a ".part" file that grows across attempts, so the finished file is
// checked without being read again: bytes are hashed as they are written, and only bytes the
// digest has not seen (a .part left by an earlier run, or the tail of a failed write) are read
// back, once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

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
