#pragma once
// The program's side of its process: its arguments as the system holds them, its console, and
// the user's requests to stop it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace qd::platform {

// The command line, the program's path first: the bytes of argv on Linux; on Windows the UTF-16
// command line of the process (never the ANSI one) in WTF-8.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes standard output and error reach the console the program was started from where the
// system does not connect them itself (a windowed program on Windows started from a console).
// Call before the first print; does nothing when they are connected already or there is none.
void attach_console();

// Whether standard error is an interactive terminal or console (for the live progress line).
bool stderr_is_terminal();

// Standard input and output pass bytes unchanged (no line-end translation), for files written
// to or read from them (a saved scan through a pipe).
void binary_std_streams();

// A drive without its medium (a card reader, an empty optical drive) is reported to the program
// as a failed call, never by a system box asking for a disk while a listing or the drive list
// waits. Call once at start.
void fail_quietly_on_missing_media();

// The user's requests to stop the program: Ctrl-C, and SIGTERM on Linux or the console closing
// on Windows. Create one before starting any other thread (on Linux the signals are then
// blocked for every thread and taken here), at most one at a time.
class StopRequests {
public:
    StopRequests();
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;
    // Waits at most `ms` milliseconds for a request; true once one has come.
    bool wait(int ms);
    // Ends a wait in progress, and makes every later one return at once, with false: for the
    // thread that waits to stop waiting when the work is done. Any thread may call it.
    void wake();
};

// The folder relative paths of this process start from, as the system holds it (bytes on
// Linux, WTF-8 on Windows); empty when the system cannot tell (it was removed, say).
std::string current_folder();

// The most handles this process may hold open at once where the system sets such a limit (the
// soft RLIMIT_NOFILE on Linux); none on Windows, where handles are limited only by memory.
std::optional<std::size_t> open_file_limit() noexcept;

// Linux only, where the desktop window is a program of its own: runs `program` in place of this
// process, with `args` as its whole argument vector (its name first), keeping the process, its
// standard streams and its environment. Returns only when that failed, with the system's error.
SysError replace_process(const std::string& program, const std::vector<std::string>& args);

// Windows: starts this program again as an elevated process, the system asking the user for
// consent, with `args` after its own path (each quoted to arrive as one argument). Returns once
// that process exists; else the sentence the user is shown (they declined, the start failed).
// On Linux always that sentence: there is no such step.
// Blocking: waits for the user's answer.
std::expected<void, std::string> start_elevated_copy(const std::vector<std::string>& args);

// Opens `url` in the user's default web browser; returns once that was handed to the system.
// The error is the system's text of the failure.
std::expected<void, std::string> open_in_browser(std::string_view url);

// The text shown for an item's name: names are kept exactly as the system gives them (bytes on
// Linux, WTF-8 on Windows); what is shown is valid UTF-8 with each broken piece as U+FFFD.
std::string name_for_display(std::string_view name);

}  // namespace qd::platform
