#pragma once
// What the loopback server asks of its listening socket that the portable socket library does
// not say the same way on every system. `socket` is that library's native handle of a TCP
// socket that is open and not yet bound.

#include <cstdint>
#include <expected>

#include "platform/errors.h"

namespace qd::platform {

// Keeps the port this program's alone, and lets a restart bind it at once. Linux: SO_REUSEADDR,
// so a restart binds while old connections linger in TIME_WAIT (SO_REUSEPORT stays off: it would
// let a second copy listen on the same port and take half of this one's connections). Windows:
// SO_EXCLUSIVEADDRUSE, as address reuse there would let another program take the port; no other
// socket may bind it. Any thread.
std::expected<void, SysError> set_listener_options(std::uintptr_t socket);

}  // namespace qd::platform
