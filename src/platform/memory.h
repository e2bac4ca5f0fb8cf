#pragma once
// Large blocks of memory taken straight from the system and handed back to it whole, so what
// a scan frees while it builds its tree leaves the process rather than the allocator's lists.
//
// Any thread. Throws std::bad_alloc when the system has no memory to give.

#include <cstddef>

namespace qd::platform {

void* map_block(std::size_t bytes);
void unmap_block(void* block, std::size_t bytes) noexcept;

// Hands the allocator's free pages back to the system. The walk's threads each fill their own
// part of the heap, and what a rescan frees there would otherwise stay with the process until
// the next walk happens to reuse it; call after work that freed much (a rescan, a replaced tree).
void release_free_memory() noexcept;

}  // namespace qd::platform
