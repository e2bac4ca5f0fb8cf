#pragma once
// The file side of the program's log: the folder rules and the appending of one line are facts
// of the operating system, so they live here; the log module above composes the lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace qd::platform {

// What became of one append. A failed rotation still appends; any other failure means the line
// was not written and the caller should put it somewhere else.
struct LogAppend {
    enum class Failure : std::uint8_t { None, Folder, Open, Write };
    Failure failure = Failure::None;
    SysError error;                        // with Open and Write
    std::optional<SysError> rotate_error;  // the file over the limit could not be moved aside
};

// Appends `line` (complete with its line feed) to "quendrile.log" in log_folder() (paths.h),
// creating the folder. A file larger than `rotate_bytes` is first moved over
// "quendrile.log.old". In a folder other users can create files in, only a private folder owned
// by this user is used. Blocking; the caller serialises calls.
LogAppend append_log(std::string_view line, std::uint64_t rotate_bytes);

// The local wall-clock time as "YYYY-MM-DD HH:MM:SS" (all zeros if the clock cannot be read).
std::string local_time_text();

}  // namespace qd::platform
