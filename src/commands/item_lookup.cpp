/*
 * Turns a command's (generation, id) into an ItemRef and builds the sentences shown when an item
 * cannot be acted on. locate runs resolve's checks, refuses a tree whose items cannot be reached,
 * optionally refuses the scanned folder, then opens the item on disk; both locate_item overloads
 * share that body for the exclusive and the shared tree guard. handover_path and real_path then
 * turn a reached item into a path for a desktop service, each falling back to reach_message when
 * the disk no longer matches.
 */
#include "commands/item_lookup.h"

#include "platform/log_file.h"

namespace qd::commands {

std::string saved_scan_message(std::int64_t scanned_at) {
    return "This is a saved scan from " + platform::local_date_text(scanned_at) + "; rescan the folder to act on it.";
}

std::string unreachable_message(const scan::ScanTree& tree) {
    // A saved scan is answered by its date even when it was also read from a volume directly,
    // since saved_at is checked first.
    if (tree.saved_at()) return saved_scan_message(*tree.saved_at());
    return std::string(kVolumeReadDirectly);
}

std::string changed_message(std::string_view path) {
    return std::string(path) + " has changed on disk since the scan. Rescan it first.";
}

CommandError reach_message(std::string_view path, const platform::ReachError& error) {
    // A reach failure marked `changed` gets the rescan sentence; any other failure names the path
    // and the system's error text.
    if (error.changed) return changed_message(path);
    return "Could not reach " + std::string(path) + ": " + platform::error_text(error.error);
}

namespace {

// One body for both guard kinds; Guard only has to offer what resolve and stored() need.
template <class Guard>
std::expected<ItemRef, CommandError> locate(Guard& tree, std::uint64_t generation, std::uint32_t id, RootPolicy root,
                                            GonePolicy gone) {
    auto node = resolve(tree, generation, id);
    if (!node) return std::unexpected(node.error());
    const scan::ScanTree& t = tree.stored()->tree;
    if (t.unreachable()) return std::unexpected(CommandError(unreachable_message(t)));
    // The scanned folder is recognised as the node without a parent; with Refuse it answers STALE,
    // like an unknown id.
    if (root == RootPolicy::Refuse && !t.node(*node).has_parent()) return std::unexpected(CommandError::Code::Stale);
    auto path = t.path_of(*node);
    auto record = t.node_record(*node);
    if (!path || !record) return std::unexpected(CommandError::Code::Stale);
    auto opened = t.open_on_disk(*node);
    if (!opened) {
        // Only with Report does a gone item succeed: an ItemRef with nothing opened and the system
        // error in `gone`. Every other open failure becomes reach_message.
        if (gone == GonePolicy::Report && opened.error().gone)
            return ItemRef{*node, std::move(*path), std::move(*record), {}, opened.error().error};
        return std::unexpected(reach_message(*path, opened.error()));
    }
    return ItemRef{*node, std::move(*path), std::move(*record), std::move(*opened), std::nullopt};
}

}  // namespace

std::expected<ItemRef, CommandError> locate_item(TreeGuard& tree, std::uint64_t generation, std::uint32_t id,
                                                 RootPolicy root, GonePolicy gone) {
    return locate(tree, generation, id, root, gone);
}

std::expected<ItemRef, CommandError> locate_item(const SharedTreeGuard& tree, std::uint64_t generation,
                                                 std::uint32_t id, RootPolicy root, GonePolicy gone) {
    return locate(tree, generation, id, root, gone);
}

std::expected<std::string, CommandError> handover_path(const ItemRef& item) {
    // The tree's path is checked against the opened item right before use; a mismatch answers
    // reach_message instead of handing over a path that leads elsewhere.
    if (auto ok = platform::check_path(item.opened, item.path); !ok)
        return std::unexpected(reach_message(item.path, ok.error()));
    return item.path;
}

std::expected<std::string, CommandError> real_path(const ItemRef& item) {
    auto p = platform::current_path(item.opened);
    if (!p) return std::unexpected(reach_message(item.path, p.error()));
    return std::move(*p);
}

}  // namespace qd::commands
