#pragma once
// The program's one log: "quendrile.log" in the per-user log folder (platform/paths.h), one
// timestamped line per call, moved aside to "quendrile.log.old" once it passes 1 MiB.

#include <cstdint>
#include <string_view>

namespace qd {

inline constexpr std::uint64_t kLogRotateBytes = 1048576;

enum class LogLevel : std::uint8_t { Info, Warn, Error, Fatal };

// The word a line of that level starts with: "" (Info), "WARN: ", "ERROR: " or "FATAL: ".
std::string_view level_prefix(LogLevel level);

// Appends "<local time> <message>\n". Any thread, any time; calls are serialised by one
// process-wide lock, so lines never interleave. Never throws and never reports failure: when
// the file cannot be used the line goes to standard error instead. Callers put the level word
// in front of the message themselves, or use the overload below.
//
// A line stays one line of valid UTF-8 whatever the message holds: control characters and
// bytes that are not UTF-8 (an on-disk name, say) are written as visible escapes (\n, \x1b,
// \xff), so a crafted file name cannot forge or break lines. A line goes in whole or is counted
// as lost (the disk was full, the file could not be opened); the next line that gets in is
// preceded by "WARN: N log lines were lost: <system error text>".
void log_line(std::string_view message) noexcept;
void log_line(LogLevel level, std::string_view message) noexcept;

}  // namespace qd
