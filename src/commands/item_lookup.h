#pragma once
// The one way an item command turns (generation, id) into the item on disk: the tree's checks
// ("STALE"), then the item reached from the scanned folder down as the tree shows it, or a
// sentence saying it has changed. Every action then works through the reached item, never
// through a fresh lookup of its path.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/state.h"
#include "platform/fs.h"
#include "scan/tree.h"

namespace qd::commands {

// Whether the scanned folder itself may be the item.
enum class RootPolicy { Refuse, Allow };
// What an item that is simply gone from the disk answers: the changed sentence like any other
// item that is not what the tree shows, or an ItemRef that says so (for the actions whose answer
// for a gone item is defined: a delete takes it out of the tree, a rename fails with the
// system's text).
enum class GonePolicy { Refuse, Report };

struct ItemRef {
    scan::NodeId id = 0;
    std::string path;           // as the tree builds it: for messages and the log
    scan::NodeRecord record;
    platform::OpenItem opened;  // the item on disk; nothing when `gone`
    std::optional<platform::SysError> gone;  // the system's "not found" for an item no longer there
    bool is_dir() const { return record.is_dir; }
};

// The answer of every item action on a tree read from a volume's file table.
inline constexpr std::string_view kVolumeReadDirectly = "This scan read the volume directly; mount it to change it.";

// The answer of every item action on a tree read back from a saved scan, whose items are the
// past's: "This is a saved scan from <date>; rescan the folder to act on it." (the date as the
// user reads dates). It wins over kVolumeReadDirectly for a saved scan of a volume read directly:
// a scan of the volume again, mounted, is what makes its items reachable.
std::string saved_scan_message(std::int64_t scanned_at);
// The answer for a tree whose items cannot be reached (scan::ScanTree::unreachable).
std::string unreachable_message(const scan::ScanTree& tree);

// "<path> has changed on disk since the scan. Rescan it first."
std::string changed_message(std::string_view path);

// The answer for an item that could not be reached: the changed sentence, or the failure.
CommandError reach_message(std::string_view path, const platform::ReachError& error);

// With the tree lock held: "STALE" when there is no stored scan of `generation`, the id names no
// live item, or it names the scanned folder and `root` is Refuse; otherwise the item reached on
// disk, or reach_message. Blocks briefly on the file system.
std::expected<ItemRef, CommandError> locate_item(TreeGuard& tree, std::uint64_t generation, std::uint32_t id,
                                                 RootPolicy root, GonePolicy gone = GonePolicy::Refuse);
// The same for an action that only reads the tree (reveal, properties, the clipboard).
std::expected<ItemRef, CommandError> locate_item(const SharedTreeGuard& tree, std::uint64_t generation,
                                                 std::uint32_t id, RootPolicy root,
                                                 GonePolicy gone = GonePolicy::Refuse);

// The item's path as the tree shows it, for a desktop service that takes only a path: checked
// right before it is handed over to still lead to the reached item (platform::check_path);
// reach_message when it does not.
std::expected<std::string, CommandError> handover_path(const ItemRef& item);

// The path that leads to the reached item now, from its folder's real location
// (platform::current_path), so a folder above it swapped meanwhile cannot redirect a service
// that moves it.
std::expected<std::string, CommandError> real_path(const ItemRef& item);

}  // namespace qd::commands
