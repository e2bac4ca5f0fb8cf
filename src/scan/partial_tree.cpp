/*
 * Builds a live view of a scan in progress: the scanned folder's direct child folders, each with
 * running totals, plus the largest of its own files. start() records the child folders in a table
 * sorted by address and publishes it through started_; after that, count() adds each listing's
 * counters to the child folder it lies under, and done() replaces those counters with a folder's
 * final totals. The scanned folder's own files go into a bounded heap under files_lock_, and
 * anything evicted from it is folded into summed totals. snapshot() reads all of this from any
 * thread and returns the largest `limit` entries, with the rest summed up.
 */
#include "scan/partial_tree.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "scan/walker.h"

namespace qd::scan {

// One top-level folder; folder, name and excluded are fixed once start() has run, and the atomics
// are updated while other threads read them.
struct PartialTree::Slot {
    const WalkFolder* folder = nullptr;
    std::string name;
    bool excluded = false;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> size{0}, allocated{0}, files{0}, dirs{0};
};

PartialTree::PartialTree() {
#ifndef NDEBUG
    // Any negative or unparsable value gives zero, so there is no pause.
    if (const char* pause = std::getenv("QUENDRILE_TEST_WALK_PAUSE_US"))
        pause_us_ = std::max<std::int64_t>(0, std::strtoll(pause, nullptr, 10));
#endif
}

PartialTree::~PartialTree() = default;

void PartialTree::start(const WalkFolder& root, std::size_t measured_files, const NamePool& names) {
    // A second call does nothing, so the slot table never changes after it is published.
    if (started_.load(std::memory_order_relaxed)) return;
    root_name_ = std::string(names.view(root.name));
    // By address, so each listing finds its top-level folder by a binary search.
    std::vector<const WalkFolder*> subs(root.sub_list, root.sub_list + root.nsubs);
    std::sort(subs.begin(), subs.end());
    nslots_ = subs.size();
    slots_ = std::make_unique<Slot[]>(nslots_);
    for (std::size_t i = 0; i < nslots_; ++i) {
        Slot& s = slots_[i];
        s.folder = subs[i];
        s.name = std::string(names.view(subs[i]->name));
        s.excluded = subs[i]->excluded;
        // An excluded folder is not walked, so done() may never be called for it; it is marked
        // finished from the start.
        s.done.store(subs[i]->excluded, std::memory_order_relaxed);
    }
    {
        // Batches measured while the folder was being listed may already be in.
        std::lock_guard lock(files_lock_);
        // Taking the minimum keeps the loop within file_list even if measured_files is larger than
        // nfiles.
        const std::size_t n = std::min<std::size_t>(measured_files, root.nfiles);
        for (std::size_t i = 0; i < n; ++i) keep_file(root.file_list[i], names);
    }
    // The release store pairs with the acquire loads in count(), done() and snapshot(), so any
    // thread that sees started_ also sees the full slot table.
    started_.store(true, std::memory_order_release);
}

PartialTree::Slot* PartialTree::slot_of(const WalkFolder* top) const {
    Slot* end = slots_.get() + nslots_;
    // This works only because start() sorted the slots by folder address.
    Slot* it = std::lower_bound(slots_.get(), end, top, [](const Slot& s, const WalkFolder* f) { return s.folder < f; });
    return it != end && it->folder == top ? it : nullptr;
}

void PartialTree::count(const WalkFolder* f, std::uint64_t files, std::uint64_t dirs, std::uint64_t bytes,
                        std::uint64_t allocated) {
    if (pause_us_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us_));
    // The walk-wide counter also takes listings that arrive before start() or match no slot.
    if (allocated) allocated_.fetch_add(allocated, std::memory_order_relaxed);
    const WalkFolder* top = f;
    while (top->parent && top->parent->parent) top = top->parent;
    if (!top->parent) {
        // The scanned folder's own files (batches of them may be measured before its listing ends).
        own_files_.fetch_add(files, std::memory_order_relaxed);
        own_bytes_.fetch_add(bytes, std::memory_order_relaxed);
        own_allocated_.fetch_add(allocated, std::memory_order_relaxed);
        return;
    }
    // Before start() there are no slots, so these counts are lost.
    if (!started_.load(std::memory_order_acquire)) return;
    Slot* s = slot_of(top);
    if (!s) return;
    // The listed folder itself counts among its top-level folder's folders, unless it is that one.
    if (top == f && dirs) dirs -= 1;
    if (files) s->files.fetch_add(files, std::memory_order_relaxed);
    if (dirs) s->dirs.fetch_add(dirs, std::memory_order_relaxed);
    if (bytes) s->size.fetch_add(bytes, std::memory_order_relaxed);
    if (allocated) s->allocated.fetch_add(allocated, std::memory_order_relaxed);
}

namespace {
// The heap of kept files has its smallest on top.
bool larger_first(const PartialTree::Item& a, const PartialTree::Item& b) {
    return by_size_then_name(a.size, a.name, b.size, b.name);
}
}  // namespace

void PartialTree::keep_file(const WalkFile& f, const NamePool& names) {
    const bool excluded = f.excluded();
    const std::uint64_t size = excluded ? 0 : f.size;
    // A file with several names: its space is settled when the tree is built.
    const std::uint64_t allocated = excluded || f.linked() ? 0 : f.allocated;
    const std::string_view name = names.view(f.name);
    // When the heap is full, a file that does not rank ahead of the smallest kept file goes
    // straight into the dropped totals, and the heap is not touched.
    if (files_.size() >= kKeptFiles && !by_size_then_name(size, name, files_.front().size, files_.front().name)) {
        ++dropped_count_;
        dropped_size_ = saturating_add(dropped_size_, size);
        dropped_allocated_ = saturating_add(dropped_allocated_, allocated);
        return;
    }
    Item item;
    item.name = std::string(name);
    item.excluded = excluded;
    item.size = size;
    item.allocated = allocated;
    files_.push_back(std::move(item));
    // With larger_first as the heap order, the front of the heap is the smallest kept file, so
    // pop_heap below evicts exactly that one.
    std::push_heap(files_.begin(), files_.end(), larger_first);
    if (files_.size() > kKeptFiles) {
        std::pop_heap(files_.begin(), files_.end(), larger_first);
        const Item& gone = files_.back();
        ++dropped_count_;
        dropped_size_ = saturating_add(dropped_size_, gone.size);
        dropped_allocated_ = saturating_add(dropped_allocated_, gone.allocated);
        files_.pop_back();
    }
}

void PartialTree::root_files(const WalkFile* files, std::size_t n, const NamePool& names, std::uint64_t dead) {
    std::lock_guard lock(files_lock_);
    for (std::size_t i = 0; i < n; ++i)
        if (files[i].name.bits != dead) keep_file(files[i], names);
}

void PartialTree::done(const WalkFolder& f) {
    if (!started_.load(std::memory_order_acquire)) return;
    Slot* s = slot_of(&f);
    if (!s) return;
    // The summed-up totals are exact: files that vanished while being measured are out of them.
    s->size.store(f.size, std::memory_order_relaxed);
    s->files.store(f.files, std::memory_order_relaxed);
    s->dirs.store(f.dirs, std::memory_order_relaxed);
    s->done.store(true, std::memory_order_release);
}

PartialTree::Snapshot PartialTree::snapshot(std::size_t limit, bool by_allocated) const {
    Snapshot out;
    if (!started_.load(std::memory_order_acquire)) return out;
    out.started = true;
    out.name = root_name_;
    // The kept files are few; the folders may be a hundred thousand: those are ordered by
    // reference, and only the ones shown are copied.
    std::vector<Item> files;
    {
        std::lock_guard lock(files_lock_);
        // The copy is taken under the lock, so the entries below can point at its names after the
        // lock is released.
        files = files_;
        out.more_count = dropped_count_;
        out.more_size = dropped_size_;
        out.more_allocated = dropped_allocated_;
    }
    out.files = own_files_.load(std::memory_order_relaxed);
    out.size = own_bytes_.load(std::memory_order_relaxed);
    out.allocated = own_allocated_.load(std::memory_order_relaxed);
    struct Entry {
        Item item;                         // all but the name
        const std::string* name = nullptr;  // a kept file's or a slot's, both stay put meanwhile
    };
    std::vector<Entry> all;
    all.reserve(files.size() + nslots_);
    for (Item& f : files) {
        Entry e;
        e.name = &f.name;
        e.item = f;
        e.item.name.clear();
        all.push_back(std::move(e));
    }
    for (std::size_t i = 0; i < nslots_; ++i) {
        const Slot& s = slots_[i];
        Entry e;
        e.name = &s.name;
        e.item.dir = true;
        e.item.excluded = s.excluded;
        // The acquire load pairs with the release in done(), so a folder marked finished shows its
        // final totals.
        e.item.scanning = !s.done.load(std::memory_order_acquire);
        e.item.size = s.size.load(std::memory_order_relaxed);
        e.item.allocated = s.allocated.load(std::memory_order_relaxed);
        e.item.files = s.files.load(std::memory_order_relaxed);
        e.item.dirs = s.dirs.load(std::memory_order_relaxed);
        if (!s.excluded) {
            out.size = saturating_add(out.size, e.item.size);
            out.allocated = saturating_add(out.allocated, e.item.allocated);
            out.files += e.item.files;
            // The +1 counts the top-level folder itself. Excluded folders are listed as items but
            // add nothing to the totals.
            out.dirs += e.item.dirs + 1;
        }
        all.push_back(std::move(e));
    }
    const auto measured = [by_allocated](const Entry& e) { return by_allocated ? e.item.allocated : e.item.size; };
    const auto before = [&](const Entry& a, const Entry& b) {
        return by_size_then_name(measured(a), *a.name, measured(b), *b.name);
    };
    // For example, with limit 10, 1000 kept files and 50 folders, 10 entries are sorted and the
    // other 1040 are added to the more_ totals, on top of files the heap has already dropped.
    const std::size_t keep = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), before);
    for (std::size_t i = keep; i < all.size(); ++i) {
        out.more_count += 1;
        out.more_size = saturating_add(out.more_size, all[i].item.size);
        out.more_allocated = saturating_add(out.more_allocated, all[i].item.allocated);
    }
    out.items.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        out.items.push_back(std::move(all[i].item));
        // Names are copied only for the entries that are shown.
        out.items.back().name = *all[i].name;
    }
    return out;
}

}  // namespace qd::scan
