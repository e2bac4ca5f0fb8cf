#include "platform/memory.h"

#include <windows.h>

#include <new>

namespace qd::platform {

void* map_block(std::size_t bytes) {
    void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) throw std::bad_alloc();
    return p;
}

void unmap_block(void* block, std::size_t) noexcept {
    if (block) VirtualFree(block, 0, MEM_RELEASE);
}

// The process heap gives back its free blocks to the system when compacted.
void release_free_memory() noexcept { HeapCompact(GetProcessHeap(), 0); }

}  // namespace qd::platform
