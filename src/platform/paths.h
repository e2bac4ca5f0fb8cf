#pragma once
// Where the program keeps its files, and which path rules the user's typed folders follow.

#include <string>

namespace qd::platform {

// The folder of the log file. Worked out from the environment on every call (nothing is
// cached), so a changed environment takes effect at once. Linux: $XDG_STATE_HOME/Quendrile,
// else $HOME/.local/state/Quendrile, else Quendrile in the temporary-files folder ($TMPDIR,
// else /tmp). Any thread.
std::string log_folder();

// Whether the log folder is one other users can also create files in (the shared temporary
// folder on POSIX systems); the log then insists on owning the folder itself.
bool log_folder_is_shared(const std::string& folder);

// The path rules of this platform: Windows drive letters and UNC names, or POSIX paths.
enum class PathStyle { Windows, Posix };
PathStyle native_path_style();

}  // namespace qd::platform
