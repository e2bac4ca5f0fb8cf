#pragma once
// What a page that comes late needs of the session: the scan the program holds (a reloaded page
// or a second tab shows it again), the folders that could not be read, and an item's
// properties as the system records them, for a page with no desktop file manager to ask.

#include <cstdint>

#include "commands/state.h"
#include "commands/table.h"
#include "host/host.h"

namespace qd::commands {

// null when no scan is held; otherwise {"generation", "root"}, the shape of start_scan's answer.
host::Reply stored_scan(AppState& state);

// The folders below `id` (the root included) whose listing failed, deepest first found in the
// tree's order: {"count": every one, "items": [{"id", "name", "path"}] at most `limit`}. A folder
// counts when its total is incomplete and none of its subfolders' is: the place the walk stopped.
inline constexpr std::uint64_t kUnreadLimitMax = 10000;
host::Reply unread_folders(AppState& state, std::uint64_t generation, std::uint32_t id, std::uint64_t limit);

// The item as the tree and the system know it: {"path", "isDir", "size", "allocated", "files",
// "dirs", "modified" (absent when unknown), "error", then what the system adds where it has it:
// "permissions", "owner", "group" (texts) and "attributes" (a list of texts)}. The item is
// reached on disk as every item command reaches it; a failure to read its entry leaves those
// members out and says why in "detailsError".
host::Reply item_properties(AppState& state, std::uint64_t generation, std::uint32_t id);

// Adds stored_scan, unread_folders and item_properties to `table`.
void register_session_commands(CommandTable& table);

}  // namespace qd::commands
