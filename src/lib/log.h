#pragma once
// The program's one log: "quendrile.log" in the per-user log folder (platform/paths.h), one
// timestamped line per call, moved aside to "quendrile.log.old" once it passes 1 MiB.

#include <cstdint>
#include <string_view>

namespace qd {

inline constexpr std::uint64_t LOG_ROTATE_BYTES = 1048576;

// Appends "<local time> <message>\n". Any thread, any time; calls are serialised by one
// process-wide lock, so lines never interleave. Never throws and never reports failure: when
// the file cannot be used the line goes to standard error instead. Callers put the level word
// ("WARN: ", "ERROR: ", "FATAL: ") in front of the message themselves.
void log_line(std::string_view message) noexcept;

}  // namespace qd
