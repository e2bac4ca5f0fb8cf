#pragma once
// The freedesktop trash: the parts of its rules that need no system, so they are tested on their
// own.

#include <ctime>
#include <string>
#include <string_view>

namespace qd::platform::linux_impl {

struct TrashPlace {
    bool fixed_volume = false;           // the item's volume is of kind "fixed"
    bool on_home_trash_device = false;   // it shares a device with the user's trash folder
    bool system_internal_mount = false;  // GIO counts its mount as the system's own
};

// Items of a fixed volume go to a trash folder when they share a device with the user's trash
// folder (the home trash) or when their mount is not one of the system's own (desktops then
// keep a trash at the volume's top).
bool trash_allowed(const TrashPlace& place);

// A path as the trash records it: every byte but the unreserved ones and "/" as %XX.
std::string trash_escape(std::string_view path);

// The text of an item's .trashinfo file: where it came from (absolute for the home trash,
// relative to the volume's top for a trash there) and when it was deleted, in local time.
std::string trash_info_text(std::string_view original_path, std::tm deleted_local);

// The name the item takes in the trash's files folder on the `attempt`-th try (0, 1, …): its own
// name, then "name.2", "name.3", …, cut at a character boundary where needed so that the name
// with ".trashinfo" after it still fits a folder entry.
std::string trash_entry_name(std::string_view name, unsigned attempt);

}  // namespace qd::platform::linux_impl
