#pragma once
// The file managers' menu entries as files below the user's data folder, and the quoting rules
// of the formats they are written in.

#include <memory>
#include <string>
#include <string_view>

#include "platform/menu_entry.h"

namespace qd::platform::linux_impl {

// POSIX shell single quoting: 'a'\''b'.
std::string shell_quote(std::string_view text);
// One Exec argument of a desktop entry: double-quoted with " ` $ \ escaped, then the value
// escapes (\\ for a backslash) and %% for a percent sign.
std::string desktop_exec_quote(std::string_view text);

// $XDG_DATA_HOME, else $HOME/.local/share, read anew on each call.
std::string user_data_home();

// The store below `data_home` (user_data_home() for the user's own). Blocking file calls.
std::unique_ptr<MenuEntryStore> make_menu_entry_store(std::string data_home);

}  // namespace qd::platform::linux_impl
