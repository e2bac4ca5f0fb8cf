#include "platform/memory.h"

#include <sys/mman.h>

#include <new>

namespace qd::platform {

void* map_block(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

void unmap_block(void* block, std::size_t bytes) noexcept {
    if (block) ::munmap(block, bytes);
}

}  // namespace qd::platform
