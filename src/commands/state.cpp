#include "commands/state.h"

namespace qd::commands {

std::string CommandError::text() const {
    switch (code) {
        case Code::Busy: return std::string(kBusy);
        case Code::Stale: return std::string(kStale);
        case Code::Cancelled: return std::string(kCancelled);
        case Code::NoRecycleBin: return std::string(kNoRecycleBin);
        case Code::Sentence: break;
    }
    return sentence;
}

std::expected<BusyGuard, CommandError> acquire_busy(const std::shared_ptr<std::atomic<bool>>& busy) {
    if (busy->exchange(true)) return std::unexpected(CommandError::Code::Busy);
    return BusyGuard(busy);
}

TreeGuard lock_tree(TreeSlot& slot) { return TreeGuard(slot); }

std::expected<StoredScan*, CommandError> check_generation(TreeGuard& tree, std::uint64_t requested) {
    auto& stored = tree.stored();
    if (!stored || stored->generation != requested) return std::unexpected(CommandError::Code::Stale);
    return &*stored;
}

std::expected<scan::NodeId, CommandError> resolve(TreeGuard& tree, std::uint64_t requested,
                                                  std::uint32_t id) {
    auto stored = check_generation(tree, requested);
    if (!stored) return std::unexpected(stored.error());
    if (!(*stored)->tree.is_live(id)) return std::unexpected(CommandError::Code::Stale);
    return id;
}

}  // namespace qd::commands
