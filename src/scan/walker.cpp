// The walk is continuation-passing: a folder task lists its folder, hands its subfolders (and,
// for very large folders, batches of entry queries) to the pool and returns without waiting.
// The last part of a folder to finish sums it up and passes completion to its parent, so no
// thread ever waits inside the walk and stack use does not grow with depth.
//
// Open folder handles are bounded by a budget of descriptors taken from the process's limit
// when the walk starts. A folder keeps its handle for its children only while enough of the
// budget stays free for others to enter; otherwise its children reopen it from the nearest
// ancestor that still holds one, name by name, never following a link. Entering takes two
// descriptors of the budget (a reopen holds two at once); an entry that finds too few free is
// parked and resumed, as a new task, by whichever task returns them. Parked entries hold nothing,
// not even a use of their parent's handle, so every held handle still closes and the walk always
// moves on, on one worker as on many.
//
// The budget is an estimate: other parts of the program open files too. When the system refuses
// a descriptor anyway, the entry is set aside and tried again once another of the walk's
// descriptors has closed. With none of its own left to close but the scanned folder's, the
// folder is given up and flagged like one that cannot be read, and so is every folder above it.
//
// A folder's file queries beyond the first kInlineQueries go out in batches as soon as each
// batch's names are read, so on a folder of many thousand files the other workers query while
// the lister is still reading names.
//
// On a warm cache the walk is CPU work and uses one thread per core. On a cold disk nearly
// every call waits for a read, and a core's worth of threads leaves the disk idle most of the
// time; so the walk runs in a task arena wider than the cores, and once the process is seen
// reading from the disk, the pool is allowed to fill it: many folders are then opened, listed
// and queried at once, each thread mostly asleep in the kernel. A caller that runs the walk in
// a narrower arena than the default keeps that width.
//
// Sizes saturate at the largest 64-bit value instead of wrapping.

#include "platform/path.h"
#include "scan/walker.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/memory.h"
#include "platform/utf8.h"
#include "scan/ntfs/volume_scan.h"
#include "scan/tree.h"

namespace qd::scan {

namespace fs = qd::platform;

namespace {

// Descriptors one entry takes from the budget: reopening from an ancestor holds two at once.
constexpr int kEnterCost = 2;
// The budget: at least the scanned folder's handle and one entry; at most a bound that keeps
// the kernel's share of memory small on systems with a very high limit.
constexpr std::size_t kMinDescriptors = 3;
constexpr std::size_t kMaxDescriptors = 1024;
constexpr std::size_t kHeadroom = 32;
// Entry queries of one folder done by the thread that lists it; the rest go out in batches.
constexpr std::size_t kInlineQueries = 1024;
constexpr std::size_t kQueryBatch = 2048;
// Entries listed or queried between two looks at the stop flag, so that a cancel is seen within
// a millisecond or so even inside a folder of a million files.
constexpr std::size_t kEntriesPerStopLook = 1024;
// Threads the walk may use while it waits on the disk: enough requests in flight to keep a
// disk's queue busy, whatever the number of cores. A cold read of a folder is also the
// kernel's own work on the calling thread (the inode and folder blocks to decode), so even a
// disk with a short queue gains from more of them: on a 15-core machine a cold walk of a
// million files took 0.73 of the time on 64 threads that it took on 16 (0.85 on 32; medians
// of bench/scan_phases.cpp --width), and the reference walk gained as much from 64 threads.
constexpr int kDiskWaitWidth = 64;
// Blocks read from storage during a walk (512 bytes each) that show its cache was cold, and how
// often the count is looked at.
constexpr std::uint64_t kColdBlocks = 512;
constexpr std::int64_t kDiskCheckUs = 2000;
// Folders with at least this many files sort them on several threads.
constexpr std::uint32_t kParallelSort = 16384;
// Dead file slots (vanished between listing and query) carry this name until compacted.
constexpr std::uint64_t kDeadName = ~std::uint64_t{0};

constexpr std::size_t kMaxBlock = std::size_t{256} << 10;

// Bump allocator for walk records; memory lives until the walk's result is dropped, or until
// the tree's builder is done with it. Blocks come straight from the system,
// so what is released leaves the process.
class Arena {
public:
    void* alloc(std::size_t bytes, std::size_t align) {
        std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(cur_) % align) % align;
        if (bytes + pad > left_) {
            const std::size_t size = std::max(bytes + align, next_);
            // Small blocks, so that a block empties soon once the tree's builder reads past it.
            if (next_ < kMaxBlock) next_ *= 2;
            blocks_.emplace_back(static_cast<std::byte*>(fs::map_block(size)), Unmap{size});
            cur_ = blocks_.back().get();
            left_ = size;
            pad = (align - reinterpret_cast<std::uintptr_t>(cur_) % align) % align;
        }
        std::byte* p = cur_ + pad;
        cur_ += pad + bytes;
        left_ -= pad + bytes;
        return p;
    }
    template <class T>
    T* array(std::size_t n) {
        return static_cast<T*>(alloc(sizeof(T) * n, alignof(T)));
    }

    struct Unmap {
        std::size_t size = 0;
        void operator()(std::byte* p) const { fs::unmap_block(p, size); }
    };
    using Block = std::unique_ptr<std::byte[], Unmap>;
    std::vector<Block>& blocks() { return blocks_; }
    // Gives every block back at once; the arena may be used again.
    void release() {
        blocks_.clear();
        cur_ = nullptr;
        left_ = 0;
    }

private:
    std::vector<Block> blocks_;
    std::byte* cur_ = nullptr;
    std::size_t left_ = 0;
    std::size_t next_ = 64 * 1024;
};

// Files of a folder queried by a batch that went out while the folder was still being listed;
// its results join the folder's file list when the folder is summed up.
struct QueryChunk {
    WalkFile* files;
    std::uint32_t at;     // where the files go in the folder's file list
    std::uint32_t count;
    QueryChunk* next;
};

std::atomic<Widening> g_widening{Widening::OnDiskReads};

// Link rows: the table's number in the high bits, the row within it in the low ones.
constexpr unsigned kLinkRowBits = 40;

struct ThreadState {
    explicit ThreadState(NamePool& pool) : names(pool) {}
    // This thread's link table, made when it first meets a file with several names.
    std::vector<WalkLink>* links = nullptr;
    std::uint64_t link_table = 0;
    Arena arena;
    // File lists apart from the folder records: the tree's builder reads the lists block by
    // block and gives each block back once read, after the folder records have gone at once.
    Arena lists;
    // What only the walk reads (batches' files before they join their folder's list, names to
    // query): given back as soon as the walk ends.
    Arena scratch;
    NamePool::Writer names;
    // Counts not yet added to the shared Progress.
    std::uint64_t files = 0, dirs = 0, bytes = 0;
    std::uint64_t allocated = 0;  // for the running scan's view only
    // Scratch, reused folder after folder.
    std::vector<WalkFile> inline_files;
    std::vector<NameRef> later_names;
    std::vector<const char*> later_on_disk;
    std::vector<WalkFolder*> subs;
    std::vector<WalkFolder*> excluded_subs;
    std::vector<const WalkFolder*> chain;
    std::string below;  // the listed folder's path below the scanned one, then an entry's

    void flush(Progress& p) {
        if (files) p.files.fetch_add(files, std::memory_order_relaxed);
        if (dirs) p.dirs.fetch_add(dirs, std::memory_order_relaxed);
        if (bytes) p.add_bytes(bytes);
        files = dirs = bytes = allocated = 0;
    }
};

// A folder whose lists are complete: its totals from its children, then files and subfolders
// each put in size order, on the pool, so building the tree afterwards is a merge rather than a
// sort on one thread. Names are unique within a folder, so no two children tie and any sort
// gives the one order.
void settle_folder(WalkFolder& f, const NamePool& pool) {
    std::uint64_t size = 0, dirs = 0, files = f.nfiles, excluded = 0, excluded_folders = 0;
    std::int64_t modified = fs::kNoTime;
    for (std::uint32_t i = 0; i < f.nfiles; ++i) {
        const WalkFile& file = f.file_list[i];
        // Left out: shown, but neither counted nor dated.
        if (file.excluded()) {
            ++excluded;
            continue;
        }
        size = saturating_add(size, file.size);
        modified = std::max(modified, file.modified);
    }
    files -= excluded;
    for (std::uint32_t i = 0; i < f.nsubs; ++i) {
        const WalkFolder& s = *f.sub_list[i];
        if (s.excluded) {
            ++excluded;
            ++excluded_folders;
            continue;
        }
        excluded += s.excluded_below;
        excluded_folders += s.excluded_folders_below;
        size = saturating_add(size, s.size);
        files += s.files;
        dirs += s.dirs + 1;
        modified = std::max(modified, s.modified);
        // Something below could not be listed, so this total is incomplete too.
        if (s.error) f.error = true;
    }
    f.size = size;
    f.files = files;
    f.dirs = dirs;
    f.modified = modified;
    f.excluded_below = excluded;
    f.excluded_folders_below = excluded_folders;
    const auto by_size = [&pool](const WalkFile& a, const WalkFile& b) {
        return by_size_then_name(a.size, pool.view(a.name), b.size, pool.view(b.name));
    };
    if (f.nfiles >= kParallelSort)
        tbb::parallel_sort(f.file_list, f.file_list + f.nfiles, by_size);
    else
        std::sort(f.file_list, f.file_list + f.nfiles, by_size);
    std::sort(f.sub_list, f.sub_list + f.nsubs, [&pool](const WalkFolder* a, const WalkFolder* b) {
        return by_size_then_name(a->size, pool.view(a->name), b->size, pool.view(b->name));
    });
}

}  // namespace

class WalkArenas {
public:
    WalkArenas() : threads([this] { return ThreadState(pool); }) {}
    NamePool pool;
    tbb::enumerable_thread_specific<ThreadState> threads;

    // The row of a new link record; each thread appends to its own table.
    std::uint64_t add_link(ThreadState& ts, const WalkLink& link) {
        if (!ts.links) {
            std::lock_guard lock(link_tables_lock);
            link_tables.push_back(std::make_unique<std::vector<WalkLink>>());
            ts.links = link_tables.back().get();
            ts.link_table = link_tables.size() - 1;
        }
        ts.links->push_back(link);
        return WalkFile::kLinkRow | (ts.link_table << kLinkRowBits) | (ts.links->size() - 1);
    }
    const WalkLink& link(std::uint64_t row) const {
        const std::uint64_t r = row & ~WalkFile::kLinkRow;
        return (*link_tables[r >> kLinkRowBits])[r & ((std::uint64_t{1} << kLinkRowBits) - 1)];
    }

    // Every block of every thread's arena, by address, with what in it is still to be read.
    struct BlockUse {
        std::byte* begin;
        std::size_t size;
        Arena::Block* owner;
        std::uint32_t pending;
    };
    std::vector<BlockUse> uses;
    BlockUse* use_of(const void* p) {
        const auto* at = static_cast<const std::byte*>(p);
        auto it = std::upper_bound(uses.begin(), uses.end(), at,
                                   [](const std::byte* a, const BlockUse& u) { return a < u.begin; });
        if (it == uses.begin()) return nullptr;
        --it;
        return at < it->begin + it->size ? &*it : nullptr;
    }

private:
    std::mutex link_tables_lock;
    std::vector<std::unique_ptr<std::vector<WalkLink>>> link_tables;
};

WalkEntry::WalkEntry() = default;
WalkEntry::WalkEntry(WalkEntry&&) noexcept = default;
WalkEntry& WalkEntry::operator=(WalkEntry&&) noexcept = default;
WalkEntry::~WalkEntry() = default;
const NamePool& WalkEntry::names() const { return arenas_->pool; }
NamePool& WalkEntry::names() { return arenas_->pool; }
const WalkLink& WalkEntry::link(const WalkFile& f) const { return arenas_->link(f.allocated); }
void WalkEntry::drop_folders() {
    for (ThreadState& t : arenas_->threads) t.arena.release();
    root_ = nullptr;
}

void WalkEntry::prepare_release() {
    WalkArenas& w = *arenas_;
    w.uses.clear();
    for (ThreadState& t : w.threads) {
        for (Arena::Block& b : t.lists.blocks())
            if (b) w.uses.push_back({b.get(), b.get_deleter().size, &b, 0});
        for (Arena::Block& b : t.arena.blocks())
            if (b) w.uses.push_back({b.get(), b.get_deleter().size, &b, 0});
    }
    std::sort(w.uses.begin(), w.uses.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    const auto count = [&w](const void* p) {
        if (auto* u = w.use_of(p)) ++u->pending;
    };
    std::vector<const WalkFolder*> stack;
    if (root_) stack.push_back(root_);
    while (!stack.empty()) {
        const WalkFolder* f = stack.back();
        stack.pop_back();
        count(f);
        if (f->nfiles) count(f->file_list);
        if (f->nsubs) count(f->sub_list);
        for (std::uint32_t i = 0; i < f->nsubs; ++i) stack.push_back(f->sub_list[i]);
    }
}

void WalkEntry::done_folder(const WalkFolder& f) {
    // Its list of subfolders first: it may share the folder's block.
    if (f.nsubs) done_record(f.sub_list);
    done_record(&f);
}

void WalkEntry::done(const WalkFile* list) { done_record(list); }

void WalkEntry::done_record(const void* record) {
    WalkArenas::BlockUse* u = arenas_->use_of(record);
    if (!u) return;
    // Lists of one block may be done on two threads: the one that ends its count gives it back.
    std::atomic_ref<std::uint32_t> pending(u->pending);
    if (pending.load(std::memory_order_relaxed) != 0 && pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
        u->owner->reset();
}

void set_walk_widening(Widening w) { g_widening.store(w, std::memory_order_relaxed); }

std::string_view to_string(ScanError e) {
    return e == ScanError::Cancelled ? "Cancelled" : "NotADirectory";
}

class Walk {
public:
    Walk(std::string_view path, Progress& progress, WalkArenas& arenas, WalkScope scope = {})
        : root_path_(path), progress_(progress), arenas_(arenas),
          rules_(scope.rules && scope.rules->active() ? scope.rules : nullptr), below_(scope.below) {
        keep_task_pool();
        // The rest of the program keeps a share of what is left: a quarter, or kHeadroom where
        // that is more and still leaves the walk half.
        const std::size_t spare = fs::spare_handles();
        const std::size_t headroom = std::max(spare / 4, std::min(spare / 2, kHeadroom));
        capacity_ = static_cast<int>(
            std::clamp<std::size_t>(spare - headroom, kMinDescriptors, kMaxDescriptors));
        free_ = capacity_;
        const int here = std::max(1, tbb::this_task_arena::max_concurrency());
        const Widening widening = g_widening.load(std::memory_order_relaxed);
        // Where the system does not count the blocks read, nothing could ever widen the walk:
        // it then runs in the pool's own arena. The count now is where the walk starts from.
        const std::optional<std::uint64_t> blocks = fs::blocks_read();
        blocks_at_start_ = blocks.value_or(0);
        const bool may_widen = widening == Widening::Always || (widening == Widening::OnDiskReads && blocks);
        width_ = here < tbb::info::default_concurrency() || !may_widen ? here : std::max(here, kDiskWaitWidth);
        const int workers = width_;
        reserve_ = std::min(kEnterCost * workers, std::max(kEnterCost, capacity_ / 2));
        if (width_ > here && widening == Widening::Always) widen();
    }

    // The walk starts from this instead of opening the path.
    void start_from(std::expected<fs::DirHandle, fs::SysError> opened) { given_root_ = std::move(opened); }
    const fs::FileIdentity& root_identity() const { return root_identity_; }

    WalkFolder* run(std::string_view name) {
        ThreadState& ts = arenas_.threads.local();
        auto* root = new (ts.arena.array<WalkFolder>(1)) WalkFolder{};
        root->name = ts.names.add(name);
        root->pending.store(1, std::memory_order_relaxed);
        // The walk itself keeps the root's handle for the whole run, so reopening always has
        // an ancestor to start from.
        const auto walk = [this, root] {
            enter(root);
            group_.wait();
        };
        if (width_ > tbb::this_task_arena::max_concurrency()) {
            wide_arena(width_).execute(walk);
        } else {
            walk();
        }
        widened_.reset();
        release_handle(root);
        for (ThreadState& t : arenas_.threads) {
            t.flush(progress_);
            // Given back, not just emptied.
            std::exchange(t.inline_files, {});
            std::exchange(t.later_names, {});
            std::exchange(t.later_on_disk, {});
            t.scratch.release();
            std::exchange(t.subs, {});
            std::exchange(t.excluded_subs, {});
            std::exchange(t.chain, {});
            std::exchange(t.below, {});
        }
        return root;
    }

private:
    // A task for a folder not yet entered.
    void enter(WalkFolder* f) {
        if (progress_.stop.load(std::memory_order_relaxed)) return skip(f);
        WalkFolder* const parent = f->parent;
        bool had_ref = false;
        {
            std::lock_guard lock(gate_);
            if (free_ >= kEnterCost) {
                free_ -= kEnterCost;
            } else {
                // A parked entry holds nothing, so the handle it would have opened from can
                // close, and with it come the descriptors it waits for.
                had_ref = f->parent_ref;
                f->parent_ref = false;
                parked_.push_back(f);
                f = nullptr;
            }
        }
        if (f) return enter_holding(f);
        if (had_ref) release_handle(parent);
    }

    void skip(WalkFolder* f) {
        if (f->parent_ref) {
            f->parent_ref = false;
            release_handle(f->parent);
        }
        finish(f);
    }

    // Enters f with kEnterCost descriptors of the budget already taken for it.
    void enter_holding(WalkFolder* f) {
        ThreadState& ts = arenas_.threads.local();
        if (progress_.stop.load(std::memory_order_relaxed)) {
            give_back(kEnterCost);
            return skip(f);
        }
        note_current(f, ts);
        if (!widened_flag_.load(std::memory_order_relaxed)) watch_disk();
        std::expected<fs::DirHandle, fs::SysError> opened = open(f, ts);
        if (!opened) {
            if (fs::is_out_of_handles(opened.error()) && set_aside(f)) return;
            give_back(kEnterCost);
            ts.dirs += 1;
            f->error = true;
            ts.flush(progress_);
            finish(f);
            return;
        }
        give_back(kEnterCost - 1);  // the listing's handle keeps one
        ts.dirs += 1;
        f->dir = std::move(*opened);
        // Folders below were measured in their parent's listing.
        if (!f->parent) f->own_allocated = fs::folder_allocated(f->dir);
        list(f, ts);
    }

    // The arena of a walk wider than the cores, one per width for the whole process: made
    // afresh for every walk, each one's slots took memory of their own from the threads that
    // filled them, and a process rescanning again and again kept growing with the width.
    static tbb::task_arena& wide_arena(int width) {
        static std::mutex lock;
        // Never freed, as the pool: the arenas stay reachable through this to the end.
        static auto* const arenas = new std::vector<std::pair<int, tbb::task_arena*>>();
        std::lock_guard guard(lock);
        for (const auto& [w, arena] : *arenas)
            if (w == width) return *arena;
        auto* arena = new tbb::task_arena(width);
        {
            // Set up while the pool may fill it, so the pool takes the width as wanted rather
            // than as a request above its limit; until a walk widens, only the default number
            // of workers join.
            const tbb::global_control room(tbb::global_control::max_allowed_parallelism,
                                           static_cast<std::size_t>(width));
            arena->initialize();
        }
        arenas->emplace_back(width, arena);
        return *arena;
    }

    // Lets the pool fill the walk's arena once the walk is seen reading from the disk.
    void watch_disk() {
        const std::int64_t now = now_us();
        std::int64_t due = next_disk_check_.load(std::memory_order_relaxed);
        if (now < due || !next_disk_check_.compare_exchange_strong(due, now + kDiskCheckUs,
                                                                   std::memory_order_relaxed))
            return;
        const std::optional<std::uint64_t> blocks = fs::blocks_read();
        if (blocks && *blocks - blocks_at_start_ >= kColdBlocks) widen();
    }

    void widen() {
        std::lock_guard lock(widen_lock_);
        if (widened_ || width_ <= tbb::info::default_concurrency()) return;
        widened_.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(width_));
        widened_flag_.store(true, std::memory_order_relaxed);
    }

    std::expected<fs::DirHandle, fs::SysError> open(WalkFolder* f, ThreadState& ts) {
        if (!f->parent && given_root_) {
            auto given = std::move(*given_root_);
            given_root_.reset();
            if (given) {
                const fs::FileIdentity id = fs::folder_identity(*given);
                root_volume_ = id.known ? id.volume : 0;
            }
            return given;
        }
        if (!f->parent) {
            auto opened = fs::open_dir(root_path_);
            // Actions later check they still reach this very folder through the path.
            root_identity_ = opened ? fs::folder_identity(*opened) : fs::path_identity(root_path_);
            root_volume_ = root_identity_.known ? root_identity_.volume : 0;
            return opened;
        }
        if (f->parent_ref) {
            auto opened = fs::open_subdir(f->parent->dir, on_disk(f));
            f->parent_ref = false;  // a retry reopens from whatever ancestor still holds one
            release_handle(f->parent);
            return opened;
        }
        return reopen(f, ts);
    }

    // The system refused a descriptor that the budget allowed: other parts of the program hold
    // more than their share. f is tried again once another of the walk's descriptors closes,
    // and the walk spends one fewer from now on. With none of its own left to close but the
    // scanned folder's, nothing would ever call for that retry, and no task may wait for the
    // rest of the program: then f is given up (false) and flagged.
    bool set_aside(WalkFolder* f) {
        std::lock_guard lock(gate_);
        const int others = capacity_ - free_ - kEnterCost - 1;  // 1: the scanned folder's
        if (!f->parent || others <= 0) return false;
        if (capacity_ > static_cast<int>(kMinDescriptors)) {
            capacity_ -= 1;
            free_ += kEnterCost - 1;
        } else {
            free_ += kEnterCost;
        }
        starved_.push_back(f);
        return true;
    }

    // Returns n descriptors to the budget after closing them, and resumes entries that were
    // waiting for them, each as a task of its own.
    void give_back(int n) {
        std::vector<WalkFolder*> resume;
        {
            std::lock_guard lock(gate_);
            free_ += n;
            if (!starved_.empty()) {
                parked_.insert(parked_.end(), starved_.begin(), starved_.end());
                starved_.clear();
            }
            while (!parked_.empty() && free_ >= kEnterCost) {
                free_ -= kEnterCost;
                resume.push_back(parked_.back());
                parked_.pop_back();
            }
        }
        for (WalkFolder* f : resume) group_.run([this, f] { enter_holding(f); });
    }

    // Whether a listed folder may keep its handle (and the descriptor it already has) for its
    // children: only while enough stay free for others to enter.
    bool may_hold() {
        std::lock_guard lock(gate_);
        return free_ >= reserve_;
    }

    void list(WalkFolder* f, ThreadState& ts) {
        ts.inline_files.clear();
        ts.later_names.clear();
        ts.later_on_disk.clear();
        ts.subs.clear();
        ts.excluded_subs.clear();
        fs::DirHandle& dir = f->dir;
        // The options' tests cost nothing when a scan has none.
        std::size_t below_len = 0;
        if (rules_ && rules_->rules.needs_path()) below_len = set_below(f, ts);
        // Batches sent out while listing: their files, in listing order, and whether f's handle
        // is kept for them (then f holds a use of it for as long as it lists).
        QueryChunk* chunks = nullptr;
        QueryChunk** chunks_end = &chunks;
        std::size_t sent = 0;
        bool sending = false;

        fs::DirReader reader(dir);
        const char* name;
        std::size_t len;
        fs::EntryKind hint;
        std::size_t read = 0;
        while (reader.next(name, len, hint)) {
            // A cancelled scan drops what it walked: a huge folder need not be read to its end.
            if (++read % kEntriesPerStopLook == 0 && progress_.stop.load(std::memory_order_relaxed)) break;
            if (hint == fs::EntryKind::Skip) continue;
            const fs::EntryInfo* listed = reader.listed_info();
            // Tested before anything is asked of the item where the listing tells its kind.
            if (rules_ && hint != fs::EntryKind::Unknown &&
                leave_out(f, ts, below_len, {name, len}, hint == fs::EntryKind::Folder, listed))
                continue;
            if (!listed && hint == fs::EntryKind::File && ts.inline_files.size() >= kInlineQueries) {
                const char* on_disk;
                ts.later_names.push_back(ts.names.add({name, len}, &on_disk));
                ts.later_on_disk.push_back(on_disk);
                if (ts.later_names.size() % kQueryBatch == 0 && (sending || (sending = start_sending(f)))) {
                    send_chunks(f, sent, chunks_end, ts);
                }
                continue;
            }
            const fs::EntryInfo info = listed ? *listed : fs::query_entry(dir, name, hint);
            if (rules_) {
                const bool known = info.kind == fs::EntryKind::File || info.kind == fs::EntryKind::Folder;
                if (hint == fs::EntryKind::Unknown && known &&
                    leave_out(f, ts, below_len, {name, len}, info.kind == fs::EntryKind::Folder, &info))
                    continue;
                if (other_file_system(info)) {
                    add_excluded(f, ts, {name, len}, true, nullptr);
                    continue;
                }
            }
            if (info.kind == fs::EntryKind::File) {
                ts.inline_files.push_back({info.size, space_of(info, ts), info.modified, ts.names.add({name, len})});
                ts.files += 1;
                ts.bytes = saturating_add(ts.bytes, info.size);
                ts.allocated += info.allocated;
            } else if (info.kind == fs::EntryKind::Folder) {
                ts.allocated += info.allocated;
                auto* sub = new (ts.arena.array<WalkFolder>(1)) WalkFolder{};
                sub->name = ts.names.add({name, len});
                sub->parent = f;
                sub->own_allocated = info.allocated;
                // Its own listing is the one part known now; a folder that is skipped or
                // cannot be opened finishes with just that part.
                sub->pending.store(1, std::memory_order_relaxed);
                ts.subs.push_back(sub);
            }
        }
        // A listing that broke off keeps what was read, unmarked.

        const std::size_t n_inline = ts.inline_files.size();
        const std::size_t n_later = ts.later_names.size();  // not sent yet
        f->nfiles = static_cast<std::uint32_t>(n_inline + sent + n_later);
        f->file_list = ts.lists.array<WalkFile>(f->nfiles);
        std::copy(ts.inline_files.begin(), ts.inline_files.end(), f->file_list);
        const std::size_t later_at = n_inline + sent;
        const char** later_on_disk = nullptr;
        if (n_later) {
            for (std::size_t i = 0; i < n_later; ++i)
                f->file_list[later_at + i] = {0, 0, fs::kNoTime, ts.later_names[i]};
            later_on_disk = ts.scratch.array<const char*>(n_later);
            std::copy(ts.later_on_disk.begin(), ts.later_on_disk.end(), later_on_disk);
        }
        if (chunks) {
            for (QueryChunk* c = chunks; c; c = c->next) c->at += static_cast<std::uint32_t>(n_inline);
            std::lock_guard lock(chunk_lock_);
            chunks_.emplace(f, chunks);
        }
        // Folders left out are listed after those walked, and never entered.
        const std::size_t walked = ts.subs.size();
        f->nsubs = static_cast<std::uint32_t>(walked + ts.excluded_subs.size());
        f->sub_list = ts.arena.array<WalkFolder*>(f->nsubs);
        std::copy(ts.subs.begin(), ts.subs.end(), f->sub_list);
        std::copy(ts.excluded_subs.begin(), ts.excluded_subs.end(), f->sub_list + walked);

        // Query batches need the handle, and so do subfolders opened from it; the root keeps
        // its handle for the whole walk.
        std::size_t batches = (n_later + kQueryBatch - 1) / kQueryBatch;
        const bool keep = sending || !f->parent || ((batches > 0 || walked > 0) && may_hold());
        if (!keep && n_later) {
            // Too few descriptors to keep the handle for batches: the lister queries them all.
            query_files(dir, f->file_list + later_at, later_on_disk, n_later, ts);
            batches = 0;
        }
        const std::size_t users = batches + walked;
        f->pending.fetch_add(static_cast<std::uint32_t>(users), std::memory_order_relaxed);
        if (keep) {
            // Own use (taken already when batches went out), plus one per user; the root also
            // keeps one for the walk itself.
            f->handle_users.fetch_add(static_cast<std::int32_t>((sending ? 0 : 1) + users + (f->parent ? 0 : 1)),
                                      std::memory_order_relaxed);
        } else {
            dir.close();
            give_back(1);
        }
        if (!f->parent) progress_.partial.start(*f, n_inline, arenas_.pool);
        progress_.partial.count(f, ts.files, ts.dirs, ts.bytes, ts.allocated);
        ts.flush(progress_);

        for (std::size_t b = 0; b < batches; ++b) {
            const std::size_t begin = b * kQueryBatch;
            const std::size_t count = std::min(n_later - begin, kQueryBatch);
            WalkFile* files = f->file_list + later_at + begin;
            const char** on_disk = later_on_disk + begin;
            group_.run([this, f, files, on_disk, count] { query_batch(f, files, on_disk, count); });
        }
        for (WalkFolder* sub : ts.subs) {
            sub->parent_ref = keep;
            group_.run([this, sub] { enter(sub); });
        }
        if (keep) release_handle(f);
        finish(f);
    }

    // The listed folder's path below the scanned one into ts.below; its length.
    std::size_t set_below(const WalkFolder* f, ThreadState& ts) {
        std::vector<const WalkFolder*>& chain = ts.chain;
        chain.clear();
        for (const WalkFolder* a = f; a->parent; a = a->parent) chain.push_back(a);
        ts.below.assign(below_);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (!ts.below.empty()) ts.below += '/';
            ts.below += on_disk(*it);
        }
        return ts.below.size();
    }

    // Whether the patterns leave the entry out; if so, it is listed as left out.
    bool leave_out(WalkFolder* f, ThreadState& ts, std::size_t below_len, std::string_view name, bool is_dir,
                   const fs::EntryInfo* info) {
        if (rules_->rules.empty()) return false;
        if (!rules_->rules.needs_path()) {
            // No pattern names a path: the name alone decides, and no path is built.
            if (!rules_->rules.excluded_name(name, is_dir)) return false;
        } else {
            ts.below.resize(below_len);
            if (below_len) ts.below += '/';
            ts.below.append(name);
            if (!rules_->rules.excluded(ts.below, is_dir)) return false;
        }
        add_excluded(f, ts, name, is_dir, info);
        return true;
    }

    // A folder the walk would enter that lies on another file system than the scanned folder:
    // the root of a mount (otherwise skipped by rule) or one with a device of its own.
    bool other_file_system(const fs::EntryInfo& info) const {
        if (!rules_->options.one_file_system) return false;
        if (info.kind == fs::EntryKind::Skip) return info.mount_point;
        return info.kind == fs::EntryKind::Folder && root_volume_ && info.volume && info.volume != root_volume_;
    }

    void add_excluded(WalkFolder* f, ThreadState& ts, std::string_view name, bool is_dir, const fs::EntryInfo* info) {
        if (is_dir) {
            auto* sub = new (ts.arena.array<WalkFolder>(1)) WalkFolder{};
            sub->name = ts.names.add(name);
            sub->parent = f;
            sub->excluded = true;
            ts.excluded_subs.push_back(sub);
            return;
        }
        // The length only where the listing itself gave it: nothing is asked of a file left out.
        const std::uint64_t listed = info && info->kind == fs::EntryKind::File
                                         ? std::min(info->size, WalkFile::kNoListedSize - 1)
                                         : WalkFile::kNoListedSize;
        ts.inline_files.push_back({0, WalkFile::kExcluded | listed, fs::kNoTime, ts.names.add(name)});
    }

    // Whether f's handle may be kept open for batches sent out while it is being listed.
    bool start_sending(WalkFolder* f) {
        if (f->parent && !may_hold()) return false;
        f->handle_users.store(1, std::memory_order_relaxed);  // the lister's own use
        return true;
    }

    // Sends the names read so far out for querying, in batches of kQueryBatch; a remainder
    // stays for later.
    void send_chunks(WalkFolder* f, std::size_t& sent, QueryChunk**& chunks_end, ThreadState& ts) {
        const std::size_t full = ts.later_names.size() / kQueryBatch * kQueryBatch;
        for (std::size_t begin = 0; begin < full; begin += kQueryBatch) {
            auto* c = new (ts.scratch.array<QueryChunk>(1)) QueryChunk{
                ts.scratch.array<WalkFile>(kQueryBatch), static_cast<std::uint32_t>(sent + begin),
                static_cast<std::uint32_t>(kQueryBatch), nullptr};
            for (std::size_t i = 0; i < kQueryBatch; ++i)
                c->files[i] = {0, 0, fs::kNoTime, ts.later_names[begin + i]};
            const char** on_disk = ts.scratch.array<const char*>(kQueryBatch);
            std::copy_n(ts.later_on_disk.begin() + static_cast<std::ptrdiff_t>(begin), kQueryBatch, on_disk);
            *chunks_end = c;
            chunks_end = &c->next;
            f->pending.fetch_add(1, std::memory_order_relaxed);
            f->handle_users.fetch_add(1, std::memory_order_relaxed);
            WalkFile* files = c->files;
            group_.run([this, f, files, on_disk] { query_batch(f, files, on_disk, kQueryBatch); });
        }
        sent += full;
        ts.later_names.erase(ts.later_names.begin(), ts.later_names.begin() + static_cast<std::ptrdiff_t>(full));
        ts.later_on_disk.erase(ts.later_on_disk.begin(), ts.later_on_disk.begin() + static_cast<std::ptrdiff_t>(full));
    }

    // A file's space on disk, or for a file with several names the row of its link record: the
    // tree decides which of the names counts the blocks.
    std::uint64_t space_of(const fs::EntryInfo& info, ThreadState& ts) {
        if (info.links <= 1) return info.allocated & ~WalkFile::kLinkRow;
        return arenas_.add_link(ts, {info.volume, info.file_id, info.allocated});
    }

    // Sizes and times of `count` files listed earlier by name only.
    void query_files(const fs::DirHandle& dir, WalkFile* files, const char** on_disk, std::size_t count,
                     ThreadState& ts) {
        for (std::size_t i = 0; i < count; ++i) {
            // The rest stay unmeasured when the scan was cancelled: its walk is dropped.
            if (i % kEntriesPerStopLook == 0 && progress_.stop.load(std::memory_order_relaxed)) return;
            WalkFile& file = files[i];
            const fs::EntryInfo info = fs::query_entry(dir, on_disk[i], fs::EntryKind::File);
            if (info.kind == fs::EntryKind::File) {
                file.size = info.size;
                file.allocated = space_of(info, ts);
                file.modified = info.modified;
                ts.files += 1;
                ts.bytes = saturating_add(ts.bytes, info.size);
                ts.allocated += info.allocated;
            } else {
                // Vanished, or turned into a link or folder since it was listed.
                file.name.bits = kDeadName;
            }
        }
    }

    void query_batch(WalkFolder* f, WalkFile* files, const char** on_disk, std::size_t count) {
        ThreadState& ts = arenas_.threads.local();
        query_files(f->dir, files, on_disk, count, ts);
        if (!f->parent) progress_.partial.root_files(files, count, arenas_.pool, kDeadName);
        progress_.partial.count(f, ts.files, ts.dirs, ts.bytes, ts.allocated);
        ts.flush(progress_);
        release_handle(f);
        finish(f);
    }

    // The folder's name as the file system knows it.
    const char* on_disk(const WalkFolder* f) const { return arenas_.pool.on_disk(f->name); }

    // Opens f when its parent gave up its handle: from the nearest ancestor still holding one.
    std::expected<fs::DirHandle, fs::SysError> reopen(WalkFolder* f, ThreadState& ts) {
        std::vector<const WalkFolder*>& chain = ts.chain;
        chain.clear();
        chain.push_back(f);
        WalkFolder* a = f->parent;
        while (!try_pin(a)) {
            chain.push_back(a);
            a = a->parent;  // the root is pinned for the whole walk, so this ends
        }
        std::expected<fs::DirHandle, fs::SysError> cur = fs::open_subdir(a->dir, on_disk(chain.back()));
        for (std::size_t i = chain.size() - 1; i-- > 0 && cur;) {
            cur = fs::open_subdir(*cur, on_disk(chain[i]));
        }
        release_handle(a);
        return cur;
    }

    static bool try_pin(WalkFolder* a) {
        std::int32_t u = a->handle_users.load(std::memory_order_acquire);
        while (u > 0) {
            if (a->handle_users.compare_exchange_weak(u, u + 1, std::memory_order_acq_rel))
                return true;
        }
        return false;
    }

    void release_handle(WalkFolder* f) {
        if (f->handle_users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            f->dir.close();
            give_back(1);
        }
    }

    // One part of f is done; the last part sums f up and passes completion upward.
    void finish(WalkFolder* f) {
        while (f && f->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            sum_up(*f);
            if (f->parent && !f->parent->parent) progress_.partial.done(*f);
            f = f->parent;
        }
    }

    void sum_up(WalkFolder& f) {
        if (f.nfiles > kInlineQueries) gather_chunks(f);
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < f.nfiles; ++i) {
            const WalkFile& file = f.file_list[i];
            if (file.name.bits == kDeadName) continue;
            f.file_list[kept++] = file;
        }
        f.nfiles = kept;
        settle_folder(f, arenas_.pool);
    }

    // Puts the results of batches sent out while f was listed in their places.
    void gather_chunks(WalkFolder& f) {
        QueryChunk* c = nullptr;
        {
            std::lock_guard lock(chunk_lock_);
            const auto it = chunks_.find(&f);
            if (it == chunks_.end()) return;
            c = it->second;
            chunks_.erase(it);
        }
        for (; c; c = c->next) std::copy_n(c->files, c->count, f.file_list + c->at);
    }

    // Shows a recently entered folder; never waits, and builds the path at most once a
    // millisecond. Building costs time in proportion to the depth, so after a slow build the
    // next one waits longer: the display never takes more than a fifth of a thread's time.
    void note_current(const WalkFolder* f, ThreadState& ts) {
        const std::int64_t start = now_us();
        if (start < progress_.current_tick.load(std::memory_order_relaxed)) return;
        std::unique_lock lock(progress_.current_lock, std::try_to_lock);
        if (!lock.owns_lock()) return;
        std::vector<const WalkFolder*>& chain = ts.chain;
        chain.clear();
        for (const WalkFolder* a = f; a->parent; a = a->parent) chain.push_back(a);
        std::string& out = progress_.current;
        out.assign(root_path_);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            platform::path::append(out, on_disk(*it));
        }
        const std::int64_t end = now_us();
        progress_.current_tick.store(end + std::max<std::int64_t>(1000, 4 * (end - start)),
                                     std::memory_order_relaxed);
    }

    static std::int64_t now_us() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::string root_path_;
    Progress& progress_;
    WalkArenas& arenas_;
    const WalkRules* rules_;
    std::string below_;
    std::uint64_t root_volume_ = 0;
    tbb::task_group group_;
    // The descriptor budget, under gate_ (taken once or twice per folder, never held long).
    std::mutex gate_;
    int capacity_ = 0;  // descriptors the walk may hold at once
    int free_ = 0;      // of those, not held now
    int reserve_ = 0;   // kept free for entering: a folder holds its handle only above this
    std::vector<WalkFolder*> parked_;   // waiting for free_ to reach kEnterCost
    std::vector<WalkFolder*> starved_;  // refused by the system; retried when one is closed
    std::optional<std::expected<fs::DirHandle, fs::SysError>> given_root_;
    // Batches sent out during a listing, by folder, until the folder is summed up.
    std::mutex chunk_lock_;
    std::unordered_map<const WalkFolder*, QueryChunk*> chunks_;
    // The arena's width, and the pool's permission to fill it once the disk is seen reading.
    int width_ = 1;
    std::uint64_t blocks_at_start_ = 0;
    std::atomic<std::int64_t> next_disk_check_{0};
    std::atomic<bool> widened_flag_{false};
    std::mutex widen_lock_;
    std::optional<tbb::global_control> widened_;
    fs::FileIdentity root_identity_;
};

WalkEntryBuilder::WalkEntryBuilder() : arenas_(std::make_unique<WalkArenas>()) {}
WalkEntryBuilder::~WalkEntryBuilder() = default;
NamePool& WalkEntryBuilder::names() { return arenas_->pool; }

WalkFolder* WalkEntryBuilder::folder(NameRef name, std::uint64_t own_allocated, bool error) {
    auto* f = new (arenas_->threads.local().arena.array<WalkFolder>(1)) WalkFolder{};
    f->name = name;
    f->own_allocated = own_allocated;
    f->error = error;
    return f;
}

WalkFile* WalkEntryBuilder::files(WalkFolder& f, std::uint32_t n) {
    f.nfiles = n;
    f.file_list = arenas_->threads.local().lists.array<WalkFile>(n);
    return f.file_list;
}

WalkFolder** WalkEntryBuilder::subs(WalkFolder& f, std::uint32_t n) {
    f.nsubs = n;
    f.sub_list = arenas_->threads.local().arena.array<WalkFolder*>(n);
    return f.sub_list;
}

std::uint64_t WalkEntryBuilder::link(const WalkLink& l) { return arenas_->add_link(arenas_->threads.local(), l); }

void WalkEntryBuilder::settle(WalkFolder& f) { settle_folder(f, arenas_->pool); }

WalkEntry WalkEntryBuilder::finish(WalkFolder* root, platform::FileIdentity root_identity) {
    WalkEntry entry;
    entry.arenas_ = std::move(arenas_);
    entry.root_ = root;
    entry.root_identity_ = root_identity;
    return entry;
}

WalkEntry walk_dir(std::string_view path, std::string_view name, Progress& progress) {
    return walk_dir(path, name, progress, WalkScope{});
}

WalkEntry walk_dir(std::string_view path, std::string_view name, Progress& progress, WalkScope scope) {
    WalkEntry entry;
    entry.arenas_ = std::make_unique<WalkArenas>();
    Walk walk(path, progress, *entry.arenas_, scope);
    entry.root_ = walk.run(name);
    entry.root_identity_ = walk.root_identity();
    return entry;
}

WalkEntry walk_dir(std::expected<platform::DirHandle, platform::SysError> opened, std::string_view path,
                   std::string_view name, Progress& progress, WalkScope scope) {
    WalkEntry entry;
    entry.arenas_ = std::make_unique<WalkArenas>();
    Walk walk(path, progress, *entry.arenas_, scope);
    walk.start_from(std::move(opened));
    entry.root_ = walk.run(name);
    return entry;
}

bool is_folder(std::string_view path) { return platform::is_folder(path); }

std::expected<ScanTree, ScanError> scan_folder(std::string_view path, Progress& progress) {
    return scan_folder(path, progress, nullptr);
}

std::expected<ScanTree, ScanError> scan_folder(std::string_view path, Progress& progress,
                                               std::shared_ptr<const WalkRules> rules) {
    if (!is_folder(path)) {
        // An NTFS volume image or device is read from its file table instead.
        if (probe_volume(path).is_volume) return scan_volume(path, progress);
        return std::unexpected(ScanError::NotADirectory);
    }
    // The root of a mounted NTFS volume whose device this process may read (an elevated one on
    // Windows) is read from its file table too; otherwise, or when the table cannot be read,
    // the folders are walked.
    if (auto read = scan_mounted_volume(path, progress)) return std::move(*read);
    WalkEntry entry = walk_dir(path, platform::name_for_display(path), progress, WalkScope{rules.get(), {}});
    if (progress.stop.load()) return std::unexpected(ScanError::Cancelled);
    auto tree = build_tree(std::string(path), std::move(entry), progress.stop);
    if (tree && rules) tree->set_rules(std::move(rules));
    return tree;
}

}  // namespace qd::scan
