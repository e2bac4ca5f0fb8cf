#pragma once
// The state every command shares for the life of the process, and the steps the item commands
// use to turn (generation, id) into a node or refuse with "BUSY" / "STALE".
//
// Locks: the tree lock (TreeSlot::lock), the progress-slot lock and the launch-folder lock.
// No code holds two of them at once, so no lock order is needed.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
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

// A command's error: one of the codes above, which the page compares as exact text, or a
// sentence it shows unchanged. Crosses to the page as that text alone.
struct CommandError {
    enum class Code : std::uint8_t { Sentence, Busy, Stale, Cancelled, NoRecycleBin };

    CommandError(Code c) : code(c) {}
    CommandError(std::string text) : sentence(std::move(text)) {}
    CommandError(const char* text) : sentence(text) {}

    // "BUSY", "STALE", "CANCELLED", "NO_RECYCLE_BIN", or the sentence.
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
};

// The tree lock over the optional stored scan. Blocking tasks keep their own handle to it.
struct TreeSlot {
    std::mutex lock;
    std::optional<StoredScan> scan;
};

class BusyGuard;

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

// The tree lock held, with access to the stored scan. Release it as soon as the tree is no
// longer needed.
class TreeGuard {
public:
    explicit TreeGuard(TreeSlot& slot) : slot_(&slot), lock_(slot.lock) {}
    std::optional<StoredScan>& stored() { return slot_->scan; }
    void unlock() { lock_.unlock(); }

private:
    TreeSlot* slot_;
    std::unique_lock<std::mutex> lock_;
};

// Takes the tree lock, waiting while another command holds it.
TreeGuard lock_tree(TreeSlot& slot);

// The stored scan if there is one and it carries `requested`, else "STALE".
std::expected<StoredScan*, CommandError> check_generation(TreeGuard& tree, std::uint64_t requested);

// check_generation, then the node if it is live, else "STALE".
std::expected<scan::NodeId, CommandError> resolve(TreeGuard& tree, std::uint64_t requested,
                                                  std::uint32_t id);

}  // namespace qd::commands
