#pragma once
// The file side of the program's log: the folder rules and the appending of one line are facts
// of the operating system, so they live here; the log module above composes the lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace qd::platform {

// What became of one append. A failed rotation still appends; any other failure means a line
// was not written whole and the caller should put it somewhere else.
struct LogAppend {
    enum class Failure : std::uint8_t { None, Folder, Open, Write };
    Failure failure = Failure::None;
    SysError error;                        // with Open and Write; with Folder when the system gave one
    std::optional<SysError> rotate_error;  // the file over the limit could not be moved aside
    std::size_t written = 0;               // how many of the lines went in whole, from the first
};

// Appends `lines` (each complete with its line feed), in order, to "quendrile.log" in
// log_folder() (paths.h), creating the folder. A file larger than `rotate_bytes` is first moved
// over "quendrile.log.old". In a folder other users can create files in, only a private folder
// owned by this user is used. Blocking; the caller serialises calls.
//
// Each line goes to the system in one write, so another copy of the program appending at the
// same time cannot split it. A line the system cuts short (the disk is full) ends the appending;
// its piece is closed with a line feed at once, or else before the next line that reaches the
// file (whichever call, whichever copy of the program left it), so it never runs into that line.
LogAppend append_log(std::span<const std::string> lines, std::uint64_t rotate_bytes);

// The local wall-clock time as "YYYY-MM-DD HH:MM:SS" (all zeros if the clock cannot be read).
std::string local_time_text();

// A moment (ms since 1970 UTC) as the user reads dates and times: their time zone, and their
// own date and time forms (Windows: the user's short date and time; Linux: LC_TIME's, or
// "YYYY-MM-DD HH:MM" when that is the C locale). "an unknown date" for platform::kNoTime.
std::string local_date_text(std::int64_t ms_since_1970);

}  // namespace qd::platform
