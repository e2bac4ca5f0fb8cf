#include "platform/memory.h"

#include <dlfcn.h>
#include <malloc.h>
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

// The task pool takes its own small objects from its scalable allocator when that library is
// present (it loads it itself), and keeps what the walk's threads freed in per-thread caches;
// asked, it gives them back. glibc then trims every arena, not only the main one, and hands
// back whole free pages inside them.
void release_free_memory() noexcept {
    static const auto clean = []() -> int (*)(int, void*) {
        void* lib = ::dlopen("libtbbmalloc.so.2", RTLD_NOW | RTLD_NOLOAD);
        if (!lib) return nullptr;
        return reinterpret_cast<int (*)(int, void*)>(::dlsym(lib, "scalable_allocation_command"));
    }();
    constexpr int kCleanAllBuffers = 0;  // TBBMALLOC_CLEAN_ALL_BUFFERS
    if (clean) clean(kCleanAllBuffers, nullptr);
    ::malloc_trim(0);
}

}  // namespace qd::platform
