#pragma once
// What a running scan can already show of the scanned folder: its direct children with totals
// that grow as the walk goes, each folder marked while it is still being walked.
//
// The walk feeds it through a few hooks: once when the scanned folder has been listed (its
// children become known), once per folder listing below it (that listing's counts, added to the
// top-level folder it lies in: one atomic add per counter, never per file), once per batch of
// the scanned folder's own files measured later, and once when a top-level folder is done.
// Anyone may take a snapshot at any time, from any thread.
//
// Debug builds only: QUENDRILE_TEST_WALK_PAUSE_US (microseconds) makes every folder listing
// wait that long, so the tests can watch a scan of a small tree while it runs. Release builds
// never read it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/name_pool.h"

namespace qd::scan {

struct WalkFolder;
struct WalkFile;

class PartialTree {
public:
    PartialTree();
    ~PartialTree();
    PartialTree(const PartialTree&) = delete;
    PartialTree& operator=(const PartialTree&) = delete;

    // One direct child of the scanned folder as the walk knows it now.
    struct Item {
        std::string name;
        bool dir = false;
        bool excluded = false;  // left out by the scan's options: listed, not walked
        bool scanning = false;  // a folder still being walked: its totals still grow
        std::uint64_t size = 0, allocated = 0, files = 0, dirs = 0;
    };
    struct Snapshot {
        bool started = false;  // false until the scanned folder has been listed
        std::string name;      // the scanned folder's
        std::uint64_t size = 0, allocated = 0, files = 0, dirs = 0;
        // The largest `limit` by the measure, in the tree's order (of the scanned folder's own
        // files, the largest thousand by length are kept while the scan runs).
        std::vector<Item> items;
        std::uint64_t more_count = 0, more_size = 0, more_allocated = 0;
    };
    // `by_allocated`: order by space on disk rather than by length.
    Snapshot snapshot(std::size_t limit, bool by_allocated = false) const;

    // Space on disk counted so far, all of the walk's (a file with several names may count
    // more than once here; the finished tree counts it once).
    std::uint64_t allocated() const { return allocated_.load(std::memory_order_relaxed); }

    // The used space of the volume the scan covers, when the scanned folder is a volume's root;
    // set before the walk starts.
    std::optional<std::uint64_t> volume_used;

    // --- The walk's hooks ---
    // The scanned folder has been listed: its folders in sub_list, its files measured during the
    // listing in the first `measured_files` of file_list. Before any folder below is entered.
    void start(const WalkFolder& root, std::size_t measured_files, const NamePool& names);
    // One listing's counts (of files measured and folders entered) in folder `f`.
    void count(const WalkFolder* f, std::uint64_t files, std::uint64_t dirs, std::uint64_t bytes,
               std::uint64_t allocated);
    // Files of the scanned folder measured after its listing; those whose name is `dead` went.
    void root_files(const WalkFile* files, std::size_t n, const NamePool& names, std::uint64_t dead);
    // A direct child folder has been summed up: its totals are final.
    void done(const WalkFolder& f);

private:
    struct Slot;
    Slot* slot_of(const WalkFolder* top) const;

    std::unique_ptr<Slot[]> slots_;  // the top-level folders, by address
    std::size_t nslots_ = 0;
    std::atomic<bool> started_{false};
    std::string root_name_;
    std::atomic<std::uint64_t> own_files_{0}, own_bytes_{0}, own_allocated_{0};
    std::atomic<std::uint64_t> allocated_{0};
    // The scanned folder's own files, measured: the largest kKeptFiles by length, so that a
    // folder of a million files costs no more here than one of a thousand; the rest summed up.
    static constexpr std::size_t kKeptFiles = 1000;
    void keep_file(const WalkFile& f, const NamePool& names);  // under files_lock_
    mutable std::mutex files_lock_;
    std::vector<Item> files_;  // a heap, the smallest kept on top
    std::uint64_t dropped_count_ = 0, dropped_size_ = 0, dropped_allocated_ = 0;
    std::int64_t pause_us_ = 0;
};

}  // namespace qd::scan
