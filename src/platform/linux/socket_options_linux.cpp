/*
 * Sets SO_REUSEADDR on a listening socket, letting it bind a port still held by recently closed
 * connections.
 */
#include <sys/socket.h>

#include "platform/socket_options.h"

namespace qd::platform {

std::expected<void, SysError> set_listener_options(std::uintptr_t socket) {
    const int on = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return std::unexpected(last_error());
    return {};
}

}  // namespace qd::platform
