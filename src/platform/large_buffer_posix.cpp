#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "platform/large_buffer.hpp"

namespace mk {

namespace {
// The huge page size of x86-64 and most other systems; elsewhere the advice is only ignored.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

LargeBuffer::LargeBuffer(std::size_t size) {
  if (size == 0) return;
  // Whole huge pages, so the kernel can back every one of them.
  std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
  (void)::madvise(p, rounded, MADV_HUGEPAGE);  // only advice: plain pages work too
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
}

void LargeBuffer::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace mk
