#include <malloc.h>

#include "platform/allocator.hpp"

namespace mk {

void tuneAllocator() {
#ifdef M_ARENA_MAX
  // Two: the main thread's and one for the rest (glibc).
  (void)mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace mk
