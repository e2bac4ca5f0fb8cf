#pragma once
// Watching a scanned tree for changes made on disk after the scan, through the system's change
// notifications. A watch reports folders whose entries changed, as paths below the scanned
// folder; what changed in them is found by listing them again. When the system dropped events
// (its queue or buffer overflowed) the watch says so instead, and the caller must assume that
// anything below the root may have changed.
//
// Linux: one inotify watch per folder within the user's watch limit; a tree with more folders
// than that gets one file-system mark (fanotify, reporting each event's folder and name) when the
// process may set one, else the folders beyond the limit are checked by their modification time
// at a slow period. (A mark sees every change on the whole file system, so it is kept for the
// trees the per-folder watches cannot cover.) Windows: one
// ReadDirectoryChangesW over the whole tree on a thread of its own.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qd::platform {

// Where a watch reports. Called on the watch's own thread, never after the watch is destroyed.
struct WatchSink {
    // A folder whose entries (names, sizes, kinds) changed: its path below the scanned folder,
    // the on-disk names joined with '/' ("" is the scanned folder itself).
    std::function<void(std::string folder)> changed;
    // Events were lost; any folder may have changed.
    std::function<void()> lost;
};

struct WatchOptions {
    enum class Backend {
        // Linux: one watch per folder while the tree fits within the limit (nothing runs for
        // changes elsewhere on the disk), else the file-system mark where the process may set
        // one, else per-folder watches with the timed check beyond the limit.
        Best,
        FolderWatches,  // Linux: one watch per folder (what an unprivileged user gets); Windows: as Best
        FileSystemMark  // Linux: the file-system mark whenever the process may set one; Windows: as Best
    };
    Backend backend = Backend::Best;
    // Folders watched one by one at most (0: the system's per-user limit less a margin for
    // other programs). The rest are checked by modification time every `check_period`.
    std::size_t folder_limit = 0;
    std::chrono::milliseconds check_period{5000};
    // Waits this long before each read of the system's queue (0 in use: a test lets the queue
    // overflow with it).
    std::chrono::milliseconds read_delay{0};
};

struct WatchCoverage {
    std::size_t watched = 0;  // folders whose changes are reported as they happen
    std::size_t folders = 0;  // folders of the tree
    // The tree lies on a network share or a user-space file system: the system reports only
    // the changes made through this computer, never those made by others on the server.
    bool local_changes_only = false;
};

// One folder of a list handed to a watch: its path as in WatchSink, and the place of its parent
// in the same list (parents come first; kNoParent for the list's first folder).
struct WatchFolder {
    static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
    std::string path;
    std::size_t parent = kNoParent;
};
using WatchFolders = std::vector<WatchFolder>;
// Makes the list only when a watch needs it (the per-folder watches do; a whole-tree one does not).
using WatchFolderSource = std::function<WatchFolders()>;

class TreeWatch {
public:
    // Stops the watch and frees every system handle it holds; no sink call runs afterwards.
    virtual ~TreeWatch() = default;
    // Whether the watch follows the tree's folders one by one (and so wants refresh()).
    virtual bool per_folder() const = 0;
    // After the folder `below` was listed again: the folders at and below it are now
    // `folders` (paths as in WatchSink, `below` first, parents before children). Watches of
    // folders that left are dropped, new folders are watched; a new folder is reported changed
    // once, since entries made in it before its watch began would be missed otherwise.
    virtual void refresh(std::string_view below, const WatchFolders& folders) = 0;
    virtual WatchCoverage coverage() const = 0;
    // The system facility in use, for the log.
    virtual std::string_view mechanism() const = 0;
};

// Starts watching the tree at `root` of `folder_count` folders. `folders`: every folder of the
// scanned tree, as in refresh() with `below` = "" (asked for only by the per-folder watch). The
// error side is the system's reason when no watch could be set at all.
std::expected<std::unique_ptr<TreeWatch>, std::string> watch_tree(const std::string& root, std::size_t folder_count,
                                                                  const WatchFolderSource& folders, WatchSink sink,
                                                                  const WatchOptions& options);

}  // namespace qd::platform
