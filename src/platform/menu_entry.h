#pragma once
// The "Analyze with Quendrile" entry of the file managers' right-click menus on folders.
//
// There are several menu targets, always handled in the order of menu_targets() (on Linux one
// file per file manager below the user's data folder; on Windows one registry key per kind of
// folder). A target's "command" is the whole content it must hold. Nothing here claims a file
// type, so the program never becomes a folder handler.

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
    std::string_view location;  // where the entry lives in its store
    bool executable;            // the entry is a program its file manager runs only when marked so
};

// The targets, in their fixed order.
std::span<const MenuTarget> menu_targets();

// The exact content `target` holds when it runs the executable at `exe` on a folder.
// `exe` is quoted by the format's own rules, so no path can change what runs.
std::string expected_command(const MenuTarget& target, std::string_view exe);

// Whether a stored command equals the expected one, by the platform's rule for paths (exact
// where file names are case-sensitive).
bool same_command(std::string_view stored, std::string_view expected);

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

// The current user's store. Blocking calls.
std::unique_ptr<MenuEntryStore> user_menu_entry_store();

}  // namespace qd::platform
