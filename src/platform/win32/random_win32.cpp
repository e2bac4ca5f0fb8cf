#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "platform/random.h"
#include "platform/win32/nt.h"

namespace qd::platform {

std::expected<void, SysError> fill_random(std::span<unsigned char> out) {
    // In pieces a ULONG can count; a token is far smaller than one.
    for (std::size_t at = 0; at < out.size();) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(out.size() - at, std::numeric_limits<ULONG>::max()));
        const NTSTATUS status = BCryptGenRandom(nullptr, out.data() + at, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) return std::unexpected(nt::to_error(status));
        at += piece;
    }
    return {};
}

}  // namespace qd::platform
