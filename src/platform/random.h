#pragma once
// Secrets: bytes from the system's own random source, the one it draws its keys from (getrandom
// on Linux, the system's preferred generator on Windows). Never a seeded stream of our own.

#include <expected>
#include <span>

#include "platform/errors.h"

namespace qd::platform {

// Fills `out` completely, or fails with the system's error and leaves nothing usable. May
// block only while the system seeds its source early in boot. Any thread.
std::expected<void, SysError> fill_random(std::span<unsigned char> out);

}  // namespace qd::platform
