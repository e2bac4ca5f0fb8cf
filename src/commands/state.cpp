#include "commands/state.h"

namespace qd::commands {

std::string CommandError::text() const {
    switch (code) {
        case Code::Busy: return std::string(kBusy);
        case Code::Stale: return std::string(kStale);
        case Code::Cancelled: return std::string(kCancelled);
        case Code::NoRecycleBin: return std::string(kNoRecycleBin);
        case Code::Superseded: return std::string(kSuperseded);
        case Code::Sentence: break;
    }
    return sentence;
}

std::expected<BusyGuard, CommandError> acquire_busy(const std::shared_ptr<std::atomic<bool>>& busy) {
    if (busy->exchange(true)) return std::unexpected(CommandError::Code::Busy);
    return BusyGuard(busy);
}

TreeGuard::TreeGuard(TreeSlot& slot) : slot_(&slot), lock_(slot.lock, std::defer_lock) {
    // Counted while waiting, so the queries that hold the lock shared let go of it soon.
    slot.changes_waiting.fetch_add(1);
    struct Uncount {
        TreeSlot& slot;
        ~Uncount() { slot.changes_waiting.fetch_sub(1); }
    } uncount{slot};
    lock_.lock();
}

TreeGuard lock_tree(TreeSlot& slot) { return TreeGuard(slot); }
SharedTreeGuard lock_tree_shared(TreeSlot& slot) { return SharedTreeGuard(slot); }

namespace {

template <class Stored>
auto checked(Stored& stored, std::uint64_t requested) -> std::expected<decltype(&*stored), CommandError> {
    if (!stored || stored->generation != requested) return std::unexpected(CommandError::Code::Stale);
    return &*stored;
}

template <class Stored>
std::expected<scan::NodeId, CommandError> resolved(Stored& stored, std::uint64_t requested, std::uint32_t id) {
    auto live = checked(stored, requested);
    if (!live) return std::unexpected(live.error());
    if (!(*live)->tree.is_live(id)) return std::unexpected(CommandError::Code::Stale);
    return id;
}

}  // namespace

std::expected<StoredScan*, CommandError> check_generation(TreeGuard& tree, std::uint64_t requested) {
    return checked(tree.stored(), requested);
}

std::expected<const StoredScan*, CommandError> check_generation(const SharedTreeGuard& tree, std::uint64_t requested) {
    return checked(tree.stored(), requested);
}

std::expected<scan::NodeId, CommandError> resolve(TreeGuard& tree, std::uint64_t requested, std::uint32_t id) {
    return resolved(tree.stored(), requested, id);
}

std::expected<scan::NodeId, CommandError> resolve(const SharedTreeGuard& tree, std::uint64_t requested,
                                                  std::uint32_t id) {
    return resolved(tree.stored(), requested, id);
}

QueryTicket::QueryTicket(AppState& state, QueryKind kind) {
    std::atomic<std::uint64_t>& counter = state.query_tickets[static_cast<std::size_t>(kind)];
    counter_ = &counter;
    // One step, so two queries that arrive together get different numbers.
    number_ = counter.fetch_add(1) + 1;
}

}  // namespace qd::commands
