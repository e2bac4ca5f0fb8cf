#pragma once
// Live updates: after a scan the stored tree is watched (platform/watch.h), and the folders the
// system says changed are listed again on the tree worker, each change answered to the page as a
// "tree-changed" event carrying the delta. Changes are gathered per folder: a folder is rescanned
// once it has been quiet for kLiveQuiet (or has kept changing for kLiveLongest), only the
// topmost of folders changed together, and only one batch of rescans runs at a time, so a burst
// of events in one folder ends in one rescan. Lost events (an overflowed queue) rescan the root.
//
// Commands (after the specified ones): live_status, set_live {on}. Event "live-status" with the
// same record whenever it changes. A tree read from a volume's file table or opened from a
// saved scan is not watched; `--scan` never builds this.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/state.h"
#include "commands/table.h"
#include "host/host.h"
#include "platform/watch.h"

namespace qd::commands {

inline constexpr std::chrono::milliseconds kLiveQuiet{300};
inline constexpr std::chrono::milliseconds kLiveLongest{5000};
// How often waiting changes are looked at while some are waiting (no timer runs otherwise).
inline constexpr std::chrono::milliseconds kLiveTick{50};

struct LiveStatus {
    bool on = true;            // the switch
    bool watching = false;     // a watch follows the stored tree
    std::size_t waiting = 0;   // folders changed and not yet rescanned
    std::size_t watched = 0;   // folders whose changes are reported as they happen
    std::size_t folders = 0;   // folders of the watched tree
    std::uint64_t rescans = 0; // rescans made from changes so far
    bool local_only = false;   // a network or user-space file system: others' changes go unseen
};
// {"on","watching","waiting","watched","folders","rescans","localOnly"}
std::string live_status_json(const LiveStatus& status);

// Starts the system's watch; tests and the environment choose its options.
using WatchStarter = std::function<std::expected<std::unique_ptr<platform::TreeWatch>, std::string>(
    const std::string& root, std::size_t folder_count, const platform::WatchFolderSource& folders,
    platform::WatchSink sink)>;
// platform::watch_tree with the options the environment asks for: QD_LIVE_WATCH=folders (one
// watch per folder only) or =mark (the file-system mark wherever allowed), QD_LIVE_FOLDER_LIMIT=N,
// QD_LIVE_CHECK_MS=N (the timed check of folders beyond the limit), QD_LIVE_READ_DELAY_MS=N.
WatchStarter system_watch_starter();

class LiveUpdates : public std::enable_shared_from_this<LiveUpdates> {
public:
    explicit LiveUpdates(WatchStarter starter) : starter_(std::move(starter)) {}
    ~LiveUpdates();

    // A scan of `generation` was stored: it is watched when the switch is on. Returns at once;
    // the watch is set up on the tree worker.
    void scan_stored(CommandContext& ctx, std::uint64_t generation);
    // The stored tree was replaced by one that is not watched (an opened saved scan).
    void tree_replaced();
    // The switch. Off stops the watch and frees its handles; the changes noticed and not yet
    // applied stay counted. On watches the stored tree again and rescans its root, since what
    // happened meanwhile went unseen. Blocking: call from a command task.
    LiveStatus set_on(CommandContext& ctx, bool on);
    LiveStatus status() const;
    // Ends watching for good (the program is closing).
    void shutdown();

private:
    struct Pending {
        std::chrono::steady_clock::time_point first, last;
    };
    void bind(CommandContext& ctx);
    void setup(std::uint64_t generation, bool rescan_root);
    void note(std::uint64_t session, std::string folder);
    bool tick();
    void run_batch(std::vector<std::string> folders, std::uint64_t session);
    void apply(const std::string& folder, std::uint64_t session);
    void emit_status();
    LiveStatus status_locked() const;

    WatchStarter starter_;
    mutable std::mutex mutex_;
    host::Host* host_ = nullptr;
    CommandRuntime* runtime_ = nullptr;
    std::shared_ptr<SerialWorker> worker_;
    std::shared_ptr<TreeSlot> slot_;
    bool on_ = true;
    bool closed_ = false;
    std::uint64_t session_ = 0;     // each watch set up or stopped takes the next; stale reports are dropped
    std::uint64_t generation_ = 0;  // of the watched tree
    std::uint64_t stored_ = 0;      // of the last walked tree stored (0: none to watch)
    std::shared_ptr<platform::TreeWatch> watch_;
    std::map<std::string, Pending> pending_;
    bool in_flight_ = false;
    bool timer_running_ = false;
    std::uint64_t rescans_ = 0;
};

// The live updates of `state` (made on first use) and their commands.
void register_live_commands(CommandTable& table, WatchStarter starter = system_watch_starter());
// Stops watching before the program ends.
void stop_live(AppState& state);

}  // namespace qd::commands
