// The objects folder of a download folder: content named by its SHA-256 digest.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/io.hpp"
#include "platform/file.hpp"

namespace mk::release {

class ObjectStore {
 public:
  // dir is the download folder's objects folder.
  explicit ObjectStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Creates the objects folder if it is missing.
  Error prepare() const;
  std::filesystem::path pathOf(std::string_view digest) const { return dir_ / digest; }
  // True when an object of that name is stored (objects only appear whole, see put).
  bool has(std::string_view digest) const;
  // Copies size bytes from offset of src into the object digest. The bytes go to a temporary name
  // first and are renamed into place, so a reader never sees half an object; on failure the
  // temporary file is removed and no object appears. The caller vouches that the bytes hash to
  // digest. written, when given, grows as bytes are written.
  Error put(const std::filesystem::path& src, std::int64_t offset, std::int64_t size,
            std::string_view digest, std::atomic<std::int64_t>* written = nullptr) const;

  // Writes data as the object name; it appears whole or not at all, as with put.
  Error putBytes(const std::string& name, std::span<const std::uint8_t> data) const;

  // objects/<digest>.gz: the object's gzip copy, which servers hand out in its place with
  // "Content-Encoding: gzip" (nginx gzip_static).
  std::filesystem::path compressedPathOf(std::string_view digest) const {
    return dir_ / (std::string(digest) + ".gz");
  }
  bool hasCompressed(std::string_view digest) const;
  // Compresses size bytes from offset of src and keeps the result as the object's gzip copy
  // when it is at least a tenth smaller; returns its size then, and 0 when it is not kept. The
  // copy appears whole or not at all, as with put.
  Result<std::int64_t> putCompressed(const std::filesystem::path& src, std::int64_t offset,
                                     std::int64_t size, std::string_view digest) const;

 private:
  std::filesystem::path dir_;
};

// Creates to and copies size bytes from offset of from into it, the platform's cheapest way (on
// Linux inside the kernel, without a trip through this process's memory). A source that ends
// early is an error.
Error copyRange(const std::filesystem::path& from, std::int64_t offset, std::int64_t size,
                const std::filesystem::path& to, std::atomic<std::int64_t>* written);
// The same with plain reads and writes.
Error copyRangeByReads(const std::filesystem::path& from, std::int64_t offset, std::int64_t size,
                       const std::filesystem::path& to, std::atomic<std::int64_t>* written);

// A name beside target for writing it before a rename: target's name, ".tmp-" and random digits.
std::filesystem::path temporaryBeside(const std::filesystem::path& target);

}  // namespace mk::release
