#include "platform/allocator.hpp"

namespace mk {

// The Windows heap has no per-thread arenas to limit.
void tuneAllocator() {}

}  // namespace mk
