// A buffer of megabytes that one thread fills again and again (a chunk read from disk, a delta's
// base). Where the system offers huge pages it is backed by them: touching megabytes a page at a
// time costs thousands of page faults, which on a virtual machine cost more than the work done
// with the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mk {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // size bytes, not cleared. Throws std::bad_alloc when the memory cannot be had.
  explicit LargeBuffer(std::size_t size);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The first n bytes (at most size()).
  std::span<std::uint8_t> first(std::size_t n) const { return {data_, n < size_ ? n : size_}; }

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace mk
