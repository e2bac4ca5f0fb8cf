#pragma once
// Where the program keeps its files, and which path rules the user's typed folders follow.

#include <expected>
#include <string>

#include "platform/errors.h"

namespace qd::platform {

// The full path of the running program file; on Linux the program that menu entries and second
// launches name (quendrile, also when asked from the window's own program beside it).
std::expected<std::string, SysError> executable_path();

// The folder of the log file. Worked out from the environment on every call (nothing is
// cached), so a changed environment takes effect at once. Linux: $XDG_STATE_HOME/Quendrile,
// else $HOME/.local/state/Quendrile, else Quendrile in the temporary-files folder ($TMPDIR,
// else /tmp). Any thread.
std::string log_folder();

// The folder of the user's own data kept between runs (the scan history), worked out from the
// environment on every call. Linux: $XDG_DATA_HOME/Quendrile, else $HOME/.local/share/Quendrile;
// Windows: the log folder (%LOCALAPPDATA%\Quendrile). Empty when there is none: nothing is kept.
std::string data_folder();

// Whether the log folder is one other users can also create files in (the shared temporary
// folder on POSIX systems); the log then insists on owning the folder itself.
bool log_folder_is_shared(const std::string& folder);

// The path rules of this platform: Windows drive letters and UNC names, or POSIX paths.
enum class PathStyle { Windows, Posix };
PathStyle native_path_style();

}  // namespace qd::platform
