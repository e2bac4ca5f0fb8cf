#pragma once
// The state every command shares for the life of the process, and the steps the item commands
// use to turn (generation, id) into a node or refuse with "BUSY" / "STALE".
//
// Locks: the tree lock (TreeSlot::lock), the progress-slot lock and the launch-folder lock.
// No code holds two of them at once, so no lock order is needed. The tree lock is a
// reader-writer lock: whatever changes the stored tree or replaces it (storing a scan, rescan,
// delete, rename, the measure switch) holds it alone through lock_tree; whatever only reads it
// (child pages, the list queries, the treemap, item lookups for display) shares it through
// lock_tree_shared, so a long query never keeps a page of children waiting. A change that asks
// for the lock is counted in TreeSlot::changes_waiting while it waits, and the long queries stop
// when they see it ("SUPERSEDED"), so a change never waits for a whole query either.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "commands/runtime.h"
#include "scan/tree.h"

namespace qd::commands {

// The error codes the page compares as exact text.
inline constexpr std::string_view kBusy = "BUSY";
inline constexpr std::string_view kStale = "STALE";
inline constexpr std::string_view kCancelled = "CANCELLED";
inline constexpr std::string_view kNoRecycleBin = "NO_RECYCLE_BIN";
// A query gave way: a newer one of its kind arrived, or the tree is about to change.
inline constexpr std::string_view kSuperseded = "SUPERSEDED";

// A command's error: one of the codes above, which the page compares as exact text, or a
// sentence it shows unchanged. Crosses to the page as that text alone.
struct CommandError {
    enum class Code : std::uint8_t { Sentence, Busy, Stale, Cancelled, NoRecycleBin, Superseded };

    CommandError(Code c) : code(c) {}
    CommandError(std::string text) : sentence(std::move(text)) {}
    CommandError(const char* text) : sentence(text) {}

    // "BUSY", "STALE", "CANCELLED", "NO_RECYCLE_BIN", "SUPERSEDED", or the sentence.
    std::string text() const;
    operator std::string() const { return text(); }
    bool operator==(const CommandError& o) const { return text() == o.text(); }
    friend std::ostream& operator<<(std::ostream& out, const CommandError& e) { return out << e.text(); }

    Code code = Code::Sentence;
    std::string sentence;
};

struct StoredScan {
    scan::ScanTree tree;
    std::uint64_t generation = 0;
    // Walked where an elevated copy would have read the drive's file table (see ScanResult).
    bool fast_scan_needs_admin = false;
};

// The tree lock over the optional stored scan. Blocking tasks keep their own handle to it.
struct TreeSlot {
    std::shared_mutex lock;
    std::optional<StoredScan> scan;
    // Callers of lock_tree still waiting for the lock: changes of the tree about to happen.
    std::atomic<std::uint32_t> changes_waiting{0};
};

// The queries that walk a whole subtree; a newer one of a kind supersedes the older ones.
enum class QueryKind : std::uint8_t { Search, TypeTotals, LargestFiles, Treemap, TreemapMatches };
inline constexpr std::size_t kQueryKinds = 5;

class BusyGuard;
class LiveUpdates;

// Defined by the history commands.
struct HistoryHold;

struct AppState {
    explicit AppState(std::optional<std::string> launch_folder = std::nullopt)
        : launch_target(std::move(launch_folder)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    std::shared_ptr<TreeSlot> stored_scan = std::make_shared<TreeSlot>();
    // Set while start_scan, rescan, delete_node or rename_node does its work. Nobody waits on it.
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    // Scans started so far; each start_scan that passes its checks takes the next value.
    std::atomic<std::uint64_t> generation{0};

    // The running scan's progress record, so cancel_scan can reach it.
    std::mutex progress_lock;
    std::shared_ptr<scan::Progress> progress_slot;

    // The folder given at launch, handed out once.
    std::mutex launch_lock;
    std::optional<std::string> launch_target;

    // Where every change of the stored tree runs (a scan's walk and store, rescans, deletes,
    // renames), one at a time.
    std::shared_ptr<SerialWorker> tree_worker = std::make_shared<SerialWorker>();

    // Queries of each kind asked so far; each takes the next number as its ticket.
    std::array<std::atomic<std::uint64_t>, kQueryKinds> query_tickets{};

    // What the scan history commands hold between calls (the saved scan compared with, a file
    // on its way to or from the page); made by the first of them that needs it.
    std::mutex history_lock;
    std::shared_ptr<HistoryHold> history_hold;
    // Follows the stored tree's folders on disk after a scan (set by register_live_commands;
    // null where nothing watches, as for --scan).
    std::shared_ptr<LiveUpdates> live;
};

// Owns the busy flag while alive; clears it when dropped. Move-only.
class BusyGuard {
public:
    explicit BusyGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    BusyGuard(BusyGuard&& o) noexcept = default;
    BusyGuard& operator=(BusyGuard&& o) noexcept {
        if (this != &o) {
            release();
            flag_ = std::move(o.flag_);
        }
        return *this;
    }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard() { release(); }

    void release() noexcept {
        if (flag_) flag_->store(false);
        flag_.reset();
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Takes the busy flag, or "BUSY" when another long operation holds it (nothing waits).
std::expected<BusyGuard, CommandError> acquire_busy(const std::shared_ptr<std::atomic<bool>>& busy);

// The tree lock held alone, with access to the stored scan to change it. Release it as soon as
// the tree is no longer needed.
class TreeGuard {
public:
    explicit TreeGuard(TreeSlot& slot);
    std::optional<StoredScan>& stored() { return slot_->scan; }
    void unlock() { lock_.unlock(); }

private:
    TreeSlot* slot_;
    std::unique_lock<std::shared_mutex> lock_;
};

// The tree lock shared with other readers, with access to the stored scan to read it.
class SharedTreeGuard {
public:
    explicit SharedTreeGuard(TreeSlot& slot) : slot_(&slot), lock_(slot.lock) {}
    const std::optional<StoredScan>& stored() const { return slot_->scan; }
    // Whether a change of the tree waits for this lock to be let go.
    bool change_waiting() const { return slot_->changes_waiting.load(std::memory_order_relaxed) != 0; }
    void unlock() { lock_.unlock(); }

private:
    TreeSlot* slot_;
    std::shared_lock<std::shared_mutex> lock_;
};

// Takes the tree lock alone, to change the tree: waits while anyone holds it, and meanwhile
// counts in `changes_waiting`, which stops the long queries that hold it shared.
TreeGuard lock_tree(TreeSlot& slot);
// Takes the tree lock shared, to read the tree: waits only while a change holds it.
SharedTreeGuard lock_tree_shared(TreeSlot& slot);

// The stored scan if there is one and it carries `requested`, else "STALE".
std::expected<StoredScan*, CommandError> check_generation(TreeGuard& tree, std::uint64_t requested);
std::expected<const StoredScan*, CommandError> check_generation(const SharedTreeGuard& tree, std::uint64_t requested);

// check_generation, then the node if it is live, else "STALE".
std::expected<scan::NodeId, CommandError> resolve(TreeGuard& tree, std::uint64_t requested,
                                                  std::uint32_t id);
std::expected<scan::NodeId, CommandError> resolve(const SharedTreeGuard& tree, std::uint64_t requested,
                                                  std::uint32_t id);

// One query's place among those of its kind, taken when it arrives: it is superseded once a
// newer query of the kind has arrived, or while a change of the tree waits for the lock it
// reads under. A superseded query stops and answers "SUPERSEDED".
class QueryTicket {
public:
    QueryTicket(AppState& state, QueryKind kind);
    bool superseded(const SharedTreeGuard& tree) const {
        return counter_->load(std::memory_order_relaxed) != number_ || tree.change_waiting();
    }

private:
    const std::atomic<std::uint64_t>* counter_;
    std::uint64_t number_;
};

}  // namespace qd::commands
