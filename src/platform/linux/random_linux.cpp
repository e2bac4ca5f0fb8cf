/*
 * Fills a buffer with random bytes from the kernel's getrandom, calling again after short reads or
 * interruptions until every byte is filled.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "platform/random.h"

namespace qd::platform {

std::expected<void, SysError> fill_random(std::span<unsigned char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace qd::platform
