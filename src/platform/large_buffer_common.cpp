/*
 * Destruction and moves for every platform: a move takes the pointer and size, empties the source,
 * and frees any earlier buffer through the platform's release().
 */
#include "platform/large_buffer.hpp"

#include <utility>

namespace mk {

LargeBuffer::~LargeBuffer() { release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace mk
