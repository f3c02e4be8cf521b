// Process-wide settings of the memory allocator, made once at start before any thread.
#pragma once

namespace mk {

// The launcher's threads mostly wait on the network and the disk, and each one that allocates
// would otherwise get an allocator arena of its own, whose freed room no other thread reuses: a
// large release's check held over a megabyte more that way.
void tuneAllocator();

}  // namespace mk
