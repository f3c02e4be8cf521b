#include <windows.h>

#include <new>

#include "platform/large_buffer.hpp"

namespace mk {

// Large pages on Windows need a privilege players do not hold: plain committed pages.
LargeBuffer::LargeBuffer(std::size_t size) {
  if (size == 0) return;
  void* p = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
}

void LargeBuffer::release() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace mk
