#include "commands/state.h"

namespace qd::commands {

std::expected<BusyGuard, CommandError> acquire_busy(const std::shared_ptr<std::atomic<bool>>& busy) {
    if (busy->exchange(true)) return std::unexpected(CommandError(kBusy));
    return BusyGuard(busy);
}

TreeGuard lock_tree(TreeSlot& slot) { return TreeGuard(slot); }

std::expected<StoredScan*, CommandError> check_generation(TreeGuard& tree, std::uint64_t requested) {
    auto& stored = tree.stored();
    if (!stored || stored->generation != requested) return std::unexpected(CommandError(kStale));
    return &*stored;
}

std::expected<scan::NodeId, CommandError> resolve(TreeGuard& tree, std::uint64_t requested,
                                                  std::uint32_t id) {
    auto stored = check_generation(tree, requested);
    if (!stored) return std::unexpected(stored.error());
    if (!(*stored)->tree.is_live(id)) return std::unexpected(CommandError(kStale));
    return id;
}

}  // namespace qd::commands
