#pragma once
// The parallel folder walker. It lists every folder once, takes sizes and times from the listing,
// and walks sibling folders in parallel on the oneTBB pool of the calling thread's arena.
//
// Blocking: call from a worker thread, never from the window thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "scan/exclusions.h"
#include "scan/name_pool.h"
#include "scan/partial_tree.h"

namespace qd::scan {

// The one order of items everywhere: larger size first, then name by bytes.
inline bool by_size_then_name(std::uint64_t size_a, std::string_view name_a, std::uint64_t size_b,
                              std::string_view name_b) {
    if (size_a != size_b) return size_a > size_b;
    return name_a < name_b;
}

class ScanTree;

enum class ScanError { Cancelled, NotADirectory };
std::string_view to_string(ScanError e);

// Sizes add up to at most the largest 64-bit value: a total that would pass it stays there,
// read as "at least this much", rather than wrapping round to a small number.
inline constexpr std::uint64_t kSaturated = UINT64_MAX;
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > kSaturated - b ? kSaturated : a + b;
}

// Counters of a running scan, shared by the walker's threads, the progress reporter and whoever
// may cancel. Created fresh for every scan; the counters only grow.
struct Progress {
    std::mutex current_lock;      // walkers only try it, never wait
    std::string current;          // a recently entered folder
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> dirs{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    // Steady-clock microseconds before which `current` is not rebuilt; keeps path building off
    // the hot path.
    std::atomic<std::int64_t> current_tick{-1};
    // The scanned folder's children as far as the walk has come.
    PartialTree partial;

    // Byte counts saturate like the tree's totals.
    void add_bytes(std::uint64_t n) {
        std::uint64_t cur = bytes.load(std::memory_order_relaxed);
        while (!bytes.compare_exchange_weak(cur, saturating_add(cur, n), std::memory_order_relaxed)) {
        }
    }

    std::string current_text() {
        std::lock_guard lock(current_lock);
        return current;
    }
};

// --- The walker's nested result, stored compactly -------------------------------------------

struct WalkFile {
    std::uint64_t size;
    // The space on disk; for a file with several names, kLinkRow and its row in the walk's
    // link table instead (no file takes 2^63 bytes, so the top bit is free to say which).
    std::uint64_t allocated;
    std::int64_t modified;  // platform::kNoTime when absent
    NameRef name;

    static constexpr std::uint64_t kLinkRow = std::uint64_t{1} << 63;
    // An item the scan's options leave out: `size` 0 and, in `allocated` beside this bit, its
    // length where the listing gave it (kNoListedSize where not).
    static constexpr std::uint64_t kExcluded = std::uint64_t{1} << 62;
    static constexpr std::uint64_t kNoListedSize = kExcluded - 1;
    bool linked() const { return allocated & kLinkRow; }
    bool excluded() const { return (allocated & (kLinkRow | kExcluded)) == kExcluded; }
    std::uint64_t listed_size() const { return allocated & kNoListedSize; }
};

// A file with several names, as the walk met one of them.
struct WalkLink {
    std::uint64_t volume;
    std::uint64_t file;
    std::uint64_t allocated;
};

struct WalkFolder;

// One child of a walked folder: a file or a folder.
struct WalkChild {
    const WalkFile* file = nullptr;
    const WalkFolder* folder = nullptr;
    bool is_dir() const { return folder != nullptr; }
};

struct WalkFolder {
    NameRef name;
    std::uint64_t size = 0, files = 0, dirs = 0;
    std::int64_t modified = platform::kNoTime;
    std::uint64_t own_allocated = 0;  // the folder's own listing on disk (its contents: in the tree)
    bool error = false;  // the total is incomplete: this folder or one below it could not be listed
    bool parent_ref = false;  // walk-time: holds a use of the parent's handle until opened
    bool excluded = false;    // left out by the scan's options: listed, not walked
    // Excluded items below (not counted in files or dirs), and how many of them are folders.
    std::uint64_t excluded_below = 0, excluded_folders_below = 0;
    std::uint32_t nfiles = 0, nsubs = 0;
    WalkFile* file_list = nullptr;      // files in listing order
    WalkFolder** sub_list = nullptr;    // then folders in listing order
    // Walk-time bookkeeping, unused once the walk has ended.
    WalkFolder* parent = nullptr;
    std::atomic<std::uint32_t> pending{0};    // unfinished parts: own listing, stat batches, subfolders
    std::atomic<std::int32_t> handle_users{0};  // holders of `dir`; the last one closes it
    platform::DirHandle dir;
};

class WalkArenas;
class WalkEntryBuilder;
struct WalkScope;

// The walker's result: a folder entry with everything below it. Owns its storage; move-only.
class WalkEntry {
public:
    WalkEntry();
    WalkEntry(WalkEntry&&) noexcept;
    WalkEntry& operator=(WalkEntry&&) noexcept;
    ~WalkEntry();

    const WalkFolder& root() const { return *root_; }
    // The walked folder's identity, as the walk opened it (unknown for a walk from a handle).
    const platform::FileIdentity& root_identity() const { return root_identity_; }
    const NamePool& names() const;
    NamePool& names();
    std::string_view name(const WalkFolder& f) const { return names().view(f.name); }
    std::string_view name(const WalkFile& f) const { return names().view(f.name); }
    // The link record of a file whose `linked()` is true.
    const WalkLink& link(const WalkFile& f) const;
    // Let a builder give the walk's memory back as it goes. After prepare_release, each
    // non-empty file list is handed to `done` once, when it will not be read again, and a block
    // of lists returns to the system when every list in it is done (done may be called from
    // several threads at once, each list once). Folder records likewise: each folder once to
    // `done_folder` (on one thread), when neither it nor its list of subfolders will be read
    // again; a block of them returns when all in it are done. drop_folders, after
    // prepare_release, gives back every block but those of file lists: from then on only the
    // file lists, the names and the link records may be read (not even root()).
    void prepare_release();
    void drop_folders();
    void done(const WalkFile* list);
    void done_folder(const WalkFolder& f);

private:
    void done_record(const void* record);
    friend class WalkEntryBuilder;
    friend WalkEntry walk_dir(std::string_view, std::string_view, Progress&);
    friend WalkEntry walk_dir(std::string_view, std::string_view, Progress&, WalkScope);
    friend WalkEntry walk_dir(std::expected<platform::DirHandle, platform::SysError>, std::string_view,
                              std::string_view, Progress&, WalkScope);
    std::unique_ptr<WalkArenas> arenas_;
    WalkFolder* root_ = nullptr;
    platform::FileIdentity root_identity_;
};

// Makes a walk's result from another source of the same facts (a volume's file table read
// directly), so the tree is built from it exactly as from a walk. One thread, except for
// names(), which any number of NamePool writers may fill side by side.
class WalkEntryBuilder {
public:
    WalkEntryBuilder();
    ~WalkEntryBuilder();
    NamePool& names();
    // A folder record with no children yet; give it its lists with files() and subs().
    WalkFolder* folder(NameRef name, std::uint64_t own_allocated, bool error);
    // Room for a folder's files and subfolders, in any order.
    WalkFile* files(WalkFolder& f, std::uint32_t n);
    WalkFolder** subs(WalkFolder& f, std::uint32_t n);
    // The `allocated` word of a file with several names: its row in the link table.
    std::uint64_t link(const WalkLink& l);
    // Sums a folder up and orders its lists, as the walk does when a folder is done; its
    // subfolders must be settled first.
    void settle(WalkFolder& f);
    // `root_identity`: the folder the tree's actions check they still reach, when it is one.
    WalkEntry finish(WalkFolder* root, platform::FileIdentity root_identity = {});

private:
    std::unique_ptr<WalkArenas> arenas_;
};

// Walks one folder; `name` becomes the entry's name. Never fails: a folder that cannot be
// listed comes back with `error` set, and so does every folder above it up to the entry. When
// `progress.stop` is set, folders not yet entered are skipped.
WalkEntry walk_dir(std::string_view path, std::string_view name, Progress& progress);

// What a walk leaves out, and where the walked folder lies below the scanned one ("" for the
// scanned folder itself, else "a/b"): patterns are matched on paths from there.
struct WalkScope {
    const WalkRules* rules = nullptr;  // null: nothing is left out
    std::string_view below;
};
WalkEntry walk_dir(std::string_view path, std::string_view name, Progress& progress, WalkScope scope);

// The same walk of a folder already opened for listing; when it could not be opened, the entry
// comes back with `error` set. `path` is only what the progress display shows.
WalkEntry walk_dir(std::expected<platform::DirHandle, platform::SysError> opened, std::string_view path,
                   std::string_view name, Progress& progress, WalkScope scope = {});

// How far the walk widens its pool beyond the cores. By default it does once it sees the disk
// being read (a cold cache), where most of its threads wait on the disk rather than use a core;
// Always widens from the start (tests on a warm cache), Never keeps one thread per core.
// Process-wide; read when a walk starts.
enum class Widening { OnDiskReads, Always, Never };
void set_walk_widening(Widening w);

// The whole scan job: NotADirectory when `path` is not a folder (nor an NTFS volume image or
// device, which is read from its file table: scan_volume), Cancelled when `stop` was set.
std::expected<ScanTree, ScanError> scan_folder(std::string_view path, Progress& progress);
// The same, leaving out what `rules` say; the tree keeps them for its rescans. A volume read
// from its file table is not filtered: its items are read all at once, not walked.
std::expected<ScanTree, ScanError> scan_folder(std::string_view path, Progress& progress,
                                               std::shared_ptr<const WalkRules> rules);

// The folder test of a scan target (follows links).
bool is_folder(std::string_view path);

}  // namespace qd::scan
