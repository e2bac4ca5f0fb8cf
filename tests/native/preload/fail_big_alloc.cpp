// Preloaded into a program under test: any single allocation larger than QD_FAIL_ALLOC_OVER
// bytes fails, as when memory runs out, so the program's handling of exhaustion can be seen.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {

void* __libc_malloc(size_t);
void* __libc_realloc(void*, size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_memalign(size_t, size_t);

static int too_big(size_t n) {
    static size_t limit = 0;
    if (limit == 0) {
        const char* s = getenv("QD_FAIL_ALLOC_OVER");
        limit = s ? std::strtoull(s, nullptr, 10) : static_cast<size_t>(-1);
    }
    return n > limit;
}

void* malloc(size_t n) { return too_big(n) ? (errno = ENOMEM, nullptr) : __libc_malloc(n); }
void* realloc(void* p, size_t n) { return too_big(n) ? (errno = ENOMEM, nullptr) : __libc_realloc(p, n); }
void* calloc(size_t c, size_t n) { return too_big(c * n) ? (errno = ENOMEM, nullptr) : __libc_calloc(c, n); }
void* aligned_alloc(size_t a, size_t n) { return too_big(n) ? (errno = ENOMEM, nullptr) : __libc_memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    if (too_big(n)) return ENOMEM;
    void* p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
