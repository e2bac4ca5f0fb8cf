#pragma once
// The "Analyze with Quendrile" entry of the file managers' right-click menus on folders.
//
// There are several menu targets, always handled in the order of menu_targets(). On Linux a
// target is one file under $XDG_DATA_HOME: a GNOME Files script, a KDE Dolphin service menu
// and a Nemo action. A target's "command" is the whole content its file must hold.
// Nothing here claims a file type, so the program never becomes a folder handler.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace qd::platform {

inline constexpr std::string_view kMenuCaption = "Analyze with Quendrile";

struct MenuTarget {
    std::string_view key;       // stable name of the target, for logs and tests
    std::string_view rel_path;  // where the entry lives below the data home
    bool executable;            // the file manager only runs it with the executable bit set
};

// MENU_TARGETS, in their fixed order.
std::span<const MenuTarget> menu_targets();

// The exact content `target` holds when it runs the executable at `exe` on a folder.
// `exe` is quoted by the format's own rules, so no path can change what runs.
std::string expected_command(const MenuTarget& target, std::string_view exe);

// Whether a stored command equals the expected one. File names are case-sensitive here, so
// the comparison is exact.
bool same_command(std::string_view stored, std::string_view expected);

// POSIX shell single quoting: 'a'\''b'.
std::string shell_quote(std::string_view text);
// One Exec argument of a desktop entry: double-quoted with " ` $ \ escaped, then the value
// escapes (\\ for a backslash) and %% for a percent sign.
std::string desktop_exec_quote(std::string_view text);

// Where the targets live, with an error text for failures.
class MenuEntryStore {
public:
    virtual ~MenuEntryStore() = default;
    // The target's command, absent when there is no readable entry.
    virtual std::optional<std::string> read_command(const MenuTarget& target) = 0;
    // Creates or replaces the entry, atomically.
    virtual std::expected<void, std::string> write_entry(const MenuTarget& target,
                                                         std::string_view command) = 0;
    // Removes the entry; a missing entry counts as removed.
    virtual std::expected<void, std::string> remove_entry(const MenuTarget& target) = 0;
};

// $XDG_DATA_HOME, else $HOME/.local/share, read anew on each call.
std::string user_data_home();

// The store below `data_home` (user_data_home() for the real one). Blocking file calls.
std::unique_ptr<MenuEntryStore> make_menu_entry_store(std::string data_home);

// The full path of the running program file.
std::expected<std::string, SysError> executable_path();

}  // namespace qd::platform
