/*
 * Sets SO_EXCLUSIVEADDRUSE on a listening socket so no other socket can bind its address and port;
 * on failure the WSA error is returned.
 */
#include <winsock2.h>
#include <windows.h>

#include "platform/socket_options.h"

namespace qd::platform {

std::expected<void, SysError> set_listener_options(std::uintptr_t socket) {
    const BOOL exclusive = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
        return std::unexpected(SysError{::WSAGetLastError()});
    return {};
}

}  // namespace qd::platform
