#pragma once
// Internal to the scan engine: turns walk results into arena nodes.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include "scan/tree.h"

namespace qd::scan {

// Appends walk results to the arena in pre-order, each folder's children sorted by size order
// as they are placed. Iterative, so tree depth costs heap, not stack.
// A walked folder's flags as a node.
inline std::uint8_t folder_flags(const WalkFolder& w) {
    return NodeFlags::kDir | (w.error ? NodeFlags::kError : 0) | (w.excluded ? NodeFlags::kExcluded : 0);
}

class ScanTree::Builder {
public:
    // Adopt: the tree's pool is `src` itself, so names are kept as they are; Copy: each name is
    // copied from `src` into the tree's pool.
    enum class Names { Adopt, Copy };
    Builder(ScanTree& tree, const WalkEntry& entry, const NamePool& src, Names names)
        : t_(tree), entry_(entry), src_(src), adopt_(names == Names::Adopt), writer_(tree.names_) {}

    // Files with several names met on the way, in id order, their space not yet given.
    std::vector<NewLink>& links() { return links_; }

    // A new node for `top` (and everything below it) under `parent`.
    NodeId add(const WalkFolder& top, NodeId parent) {
        const NodeId id = push({top.size, top.name, {nullptr, &top}}, parent);
        drain();
        return id;
    }

    // New children for the existing folder `id`, from `top`'s children.
    void replace_children(NodeId id, const WalkFolder& top) {
        open_frame(id, top);
        drain();
    }

private:
    struct Pending {
        std::uint64_t size;
        NameRef name;
        WalkChild child;
    };
    struct Frame {
        NodeId id;
        std::size_t begin;
        std::uint32_t count, next;
    };

    NameRef take(NameRef r) { return adopt_ ? r : writer_.copy(src_, r); }

    NodeId push(const Pending& p, NodeId parent) {
        const auto id = static_cast<NodeId>(t_.nodes_.size());
        if (const WalkFolder* w = p.child.folder) {
            const std::uint8_t flags = folder_flags(*w);
            if (w->excluded) t_.note_excluded(id, WalkFile::kNoListedSize);
            const std::uint32_t folder = t_.new_folder();
            t_.folders_[folder].files = w->files;
            t_.folders_[folder].dirs = w->dirs;
            // Its contents' space on disk is added once the names of linked files are sorted out.
            t_.nodes_.push_back(
                PackedNode{w->size, w->own_allocated, PackedNode::pack(w->modified, flags), take(w->name), parent, folder});
            open_frame(id, *w);
        } else {
            const WalkFile* f = p.child.file;
            std::uint64_t allocated = f->allocated;
            std::uint8_t flags = 0;
            if (f->linked()) {
                const WalkLink& l = entry_.link(*f);
                links_.push_back({id, {l.volume, l.file}, l.allocated});
                allocated = 0;
                flags = NodeFlags::kLinked;
            } else if (f->excluded()) {
                t_.note_excluded(id, f->listed_size());
                allocated = 0;
                flags = NodeFlags::kExcluded;
            }
            t_.nodes_.push_back(
                PackedNode{f->size, allocated, PackedNode::pack(f->modified, flags), take(f->name), parent, kNoNode});
        }
        return id;
    }

    void open_frame(NodeId id, const WalkFolder& w) {
        // The walker leaves files and subfolders each in size order; merging them gives the
        // folder's children in size order (files first where both keys tie).
        const std::size_t begin = scratch_.size();
        scratch_.resize(begin + w.nfiles + w.nsubs);
        const auto before = [this](std::uint64_t sa, NameRef na, std::uint64_t sb, NameRef nb) {
            if (sa != sb) return sa > sb;
            return src_.view(na) < src_.view(nb);
        };
        std::uint32_t i = 0, j = 0;
        for (std::size_t k = begin; k < scratch_.size(); ++k) {
            const bool take_sub =
                i == w.nfiles ||
                (j < w.nsubs && before(w.sub_list[j]->size, w.sub_list[j]->name,
                                       w.file_list[i].size, w.file_list[i].name));
            if (take_sub) {
                const WalkFolder* s = w.sub_list[j++];
                scratch_[k] = {s->size, s->name, {nullptr, s}};
            } else {
                const WalkFile& f = w.file_list[i++];
                scratch_[k] = {f.size, f.name, {&f, nullptr}};
            }
        }
        const auto count = static_cast<std::uint32_t>(scratch_.size() - begin);
        FolderPart& n = t_.folder_of(id);
        n.child_begin = static_cast<std::uint32_t>(t_.child_ids_.size());
        n.child_count = count;
        t_.child_ids_.resize(t_.child_ids_.size() + count);
        if (count)
            stack_.push_back({id, begin, count, 0});
        else
            scratch_.resize(begin);
    }

    void drain() {
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next == top.count) {
                scratch_.resize(top.begin);
                stack_.pop_back();
                continue;
            }
            const NodeId parent = top.id;
            const Pending p = scratch_[top.begin + top.next];
            const std::uint32_t slot = t_.folder_of(parent).child_begin + top.next;
            ++top.next;  // before push(), which may grow the stack
            const NodeId child = push(p, parent);
            t_.child_ids_[slot] = child;
        }
    }

    ScanTree& t_;
    const WalkEntry& entry_;
    const NamePool& src_;
    std::vector<NewLink> links_;
    bool adopt_;
    NamePool::Writer writer_;
    std::vector<Pending> scratch_;
    std::vector<Frame> stack_;
};

// Builds a fresh tree from a whole walk with the walk's memory given back as the arena fills,
// so the two never both live in full. Ids are pre-order: a folder's child that is a folder takes
// the next id and its whole subtree the ids after it, so every id follows from the walk's counts.
// The walk's file lists lie in blocks in the order they were listed, not in id order; placing
// files by id would leave every block partly read until near the end. So the arena is filled in
// the walk's order instead, each block of lists given back as soon as it has been read, and only
// then are the nodes moved to their ids:
//  1. folders in pre-order: their nodes and rows, and which of their children are files (the
//     merge of files and subfolders); each block of the walk's folder records goes once read;
//  2. every child list, from the rows alone: a folder's first subfolder has the next row, and
//     each subfolder's counts say how many ids and rows its subtree takes;
//  3. the file lists in the order of their blocks: each file's node, its id from its folder's
//     child list, carried in the node's folder row (a file has none) until step 4;
//  4. every node to its id, in place, with a 4-byte id per item for the while.
// A scan that is cancelled meanwhile is seen every few thousand items: the build then gives up,
// leaving a tree that is only fit to be dropped.
class ScanTree::FreshBuilder {
public:
    // `stop`: null for a build that runs to its end.
    FreshBuilder(ScanTree& tree, WalkEntry& entry, const std::atomic<bool>* stop)
        : t_(tree), entry_(entry), stop_(stop) {}

    // False when it gave up on `stop`.
    bool build() {
        const WalkFolder& top = entry_.root();
        const std::size_t count = 1 + top.files + top.dirs + top.excluded_below;
        t_.nodes_.resize(count);  // unwritten: pages are taken as nodes land
        folder_ids_.reserve(1 + top.dirs + top.excluded_folders_below);
        lists_.reserve(1 + top.dirs + top.excluded_folders_below);
        spans_ = top.excluded_below != 0;
        file_slot_.assign((count - 1 + 63) / 64, 0);
        entry_.prepare_release();
        if (!place_folders(top)) return false;
        // Only the file lists, the names and the link records of the walk are read from here on.
        entry_.drop_folders();
        if (!link_children(count - 1) || !place_files()) return false;
        std::exchange(lists_, {});  // given back, not just emptied
        std::exchange(file_slot_, {});
        for (const auto& e : excluded_) t_.note_excluded(e.first, e.second);
        std::exchange(excluded_, {});
        if (!move_to_ids()) return false;
        std::sort(links_.begin(), links_.end(), [](const NewLink& a, const NewLink& b) { return a.id < b.id; });
        t_.settle_new(0, links_);
        return true;
    }

private:
    // Looks at the stop flag once per kItemsPerLook items; one per thread of the build.
    class StopWatch {
    public:
        static constexpr std::uint64_t kItemsPerLook = 4096;
        explicit StopWatch(const std::atomic<bool>* stop) : stop_(stop) {}
        // After `items` more items: whether the build is to give up.
        bool stopped(std::uint64_t items) {
            if (!stop_) return false;
            done_ += items;
            if (done_ < kItemsPerLook) return false;
            done_ = 0;
            return stop_->load(std::memory_order_relaxed);
        }

    private:
        const std::atomic<bool>* stop_;
        std::uint64_t done_ = 0;
    };

    struct Pending {
        const WalkFolder* folder;
        NodeId id, parent;
    };
    // A folder's files as the walk left them, and the folder's row.
    struct FileList {
        const WalkFile* files;
        std::uint32_t row, count;
    };
    bool is_file_slot(std::size_t slot) const { return (file_slot_[slot / 64] >> (slot % 64)) & 1; }

    // In pre-order, on one thread: the walk's folder records then go back block by block in
    // about the order the walk made them, which keeps the walk and the new rows from both
    // being whole at once (placed side by side, the blocks went back late).
    bool place_folders(const WalkFolder& top) {
        const NamePool& pool = t_.names_;
        std::uint32_t slots = 0;
        std::vector<Pending> stack{{&top, 0, kNoNode}};
        std::vector<Pending> subs;
        StopWatch watch(stop_);
        while (!stack.empty()) {
            const Pending p = stack.back();
            stack.pop_back();
            const WalkFolder& w = *p.folder;
            if (watch.stopped(1 + w.nfiles + w.nsubs)) return false;
            const std::uint32_t row = t_.new_folder();
            const std::uint32_t count = w.nfiles + w.nsubs;
            t_.folders_[row] = FolderPart{w.files, w.dirs, slots, count};
            folder_ids_.push_back(p.id);
            // Where items are left out, ids and rows below a folder are more than its counts.
            if (spans_) extra_.push_back({w.excluded_below, w.excluded_folders_below});
            if (w.excluded) excluded_.push_back({p.id, WalkFile::kNoListedSize});
            const std::uint8_t flags = folder_flags(w);
            t_.nodes_[placed_++] =
                PackedNode{w.size, w.own_allocated, PackedNode::pack(w.modified, flags), w.name, p.parent, row};
            // Files and subfolders each come in size order; merged, they are the folder's order.
            NodeId next = p.id + 1;
            std::uint32_t i = 0, j = 0;
            subs.clear();
            for (std::uint32_t k = 0; k < count; ++k) {
                const bool take_sub =
                    i == w.nfiles ||
                    (j < w.nsubs && by_size_then_name(w.sub_list[j]->size, pool.view(w.sub_list[j]->name),
                                                      w.file_list[i].size, pool.view(w.file_list[i].name)));
                if (take_sub) {
                    const WalkFolder* s = w.sub_list[j++];
                    subs.push_back({s, next, p.id});
                    next += static_cast<NodeId>(1 + s->files + s->dirs + s->excluded_below);
                } else {
                    const std::size_t slot = slots + k;
                    file_slot_[slot / 64] |= std::uint64_t{1} << (slot % 64);
                    ++i;
                    next += 1;
                }
            }
            slots += count;
            for (auto it = subs.rbegin(); it != subs.rend(); ++it) stack.push_back(*it);
            if (w.nfiles) lists_.push_back({w.file_list, row, w.nfiles});
            // Its subfolders' records are read when they are placed, its own never again.
            entry_.done_folder(w);
        }
        return true;
    }

    // Each row's list on its own, so rows are linked side by side.
    bool link_children(std::size_t slots) {
        const auto& rows = t_.folders_;
        auto& ids = t_.child_ids_;
        ids.resize(slots);
        std::atomic<bool> whole{true};
        tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, static_cast<std::uint32_t>(rows.size()), 1024),
                          [&](const tbb::blocked_range<std::uint32_t>& range) {
            StopWatch watch(stop_);
            for (std::uint32_t r = range.begin(); r != range.end(); ++r) {
                if (watch.stopped(1 + rows[r].child_count)) {
                    whole.store(false, std::memory_order_relaxed);
                    return;
                }
                NodeId next = folder_ids_[r] + 1;
                std::uint32_t sub = r + 1;
                const std::uint32_t end = rows[r].child_begin + rows[r].child_count;
                for (std::uint32_t k = rows[r].child_begin; k < end; ++k) {
                    ids[k] = next;
                    if (is_file_slot(k)) {
                        next += 1;
                    } else {
                        const Extra e = spans_ ? extra_[sub] : Extra{};
                        next += static_cast<NodeId>(1 + rows[sub].files + rows[sub].dirs + e.items);
                        sub += static_cast<std::uint32_t>(1 + rows[sub].dirs + e.folders);
                    }
                }
            }
        });
        return whole.load();
    }

    // The lists in the order of their blocks, as one run of about the same number of files per
    // thread of the pool, placed side by side: each run fills its own stretch of rows and gives
    // back what it read.
    bool place_files() {
        std::sort(lists_.begin(), lists_.end(),
                  [](const FileList& a, const FileList& b) { return std::less<>{}(a.files, b.files); });
        std::uint64_t total = 0;
        for (const FileList& l : lists_) total += l.count;
        const auto runs = static_cast<std::size_t>(
            std::clamp<std::uint64_t>(total / kFilesPerRun, 1, std::max(1, tbb::this_task_arena::max_concurrency())));
        // Run r takes the lists from begins[r]; its first file lands at ats[r].
        std::vector<std::size_t> begins(runs + 1, lists_.size());
        std::vector<NodeId> ats(runs + 1, placed_);
        begins[0] = 0;
        std::uint64_t before = 0;
        std::size_t r = 1;
        for (std::size_t i = 0; i < lists_.size() && r < runs; ++i) {
            if (before * runs >= total * r) {
                begins[r] = i;
                ats[r] = placed_ + static_cast<NodeId>(before);
                ++r;
            }
            before += lists_[i].count;
        }
        for (; r <= runs; ++r) ats[r] = placed_ + static_cast<NodeId>(total);
        std::vector<Placed> placed(runs);
        std::atomic<bool> whole{true};
        tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t k) {
            if (!place_lists(begins[k], begins[k + 1], ats[k], placed[k].links, placed[k].excluded))
                whole.store(false, std::memory_order_relaxed);
        });
        if (!whole.load()) return false;
        // Both are keyed by id, so the order they are joined in does not matter.
        for (const Placed& p : placed) {
            links_.insert(links_.end(), p.links.begin(), p.links.end());
            excluded_.insert(excluded_.end(), p.excluded.begin(), p.excluded.end());
        }
        placed_ += static_cast<NodeId>(total);
        return true;
    }

    bool place_lists(std::size_t begin, std::size_t end, NodeId at, std::vector<NewLink>& links,
                     std::vector<std::pair<NodeId, std::uint64_t>>& excluded) {
        StopWatch watch(stop_);
        for (std::size_t i = begin; i < end; ++i) {
            const FileList& l = lists_[i];
            if (watch.stopped(l.count)) return false;
            const FolderPart& f = t_.folders_[l.row];
            const NodeId folder = folder_ids_[l.row];
            const WalkFile* file = l.files;
            for (std::uint32_t k = f.child_begin; k < f.child_begin + f.child_count; ++k)
                if (is_file_slot(k)) place_file(*file++, t_.child_ids_[k], folder, at++, links, excluded);
            entry_.done(l.files);
        }
        return true;
    }

    void place_file(const WalkFile& file, NodeId id, NodeId parent, NodeId at, std::vector<NewLink>& links,
                    std::vector<std::pair<NodeId, std::uint64_t>>& excluded) {
        std::uint64_t allocated = file.allocated;
        std::uint8_t flags = 0;
        if (file.linked()) {
            const WalkLink& l = entry_.link(file);
            links.push_back({id, {l.volume, l.file}, l.allocated});
            allocated = 0;
            flags = NodeFlags::kLinked;
        } else if (file.excluded()) {
            excluded.push_back({id, file.listed_size()});
            allocated = 0;
            flags = NodeFlags::kExcluded;
        }
        t_.nodes_[at] = PackedNode{file.size, allocated, PackedNode::pack(file.modified, flags), file.name,
                                   parent, id};  // the id, until move_to_ids
    }

    // Moves every node to its id, cycle by cycle. The cycles are followed in a list of ids apart
    // from the nodes, made once the walk's lists and the file marks are gone: followed through
    // the nodes themselves, each step waited for the node before it to come from memory. The
    // list is read some steps ahead of the moves, and the nodes those steps reach are asked of
    // memory at once, so a cycle's moves wait on many nodes at a time rather than one by one.
    bool move_to_ids() {
        auto& nodes = t_.nodes_;
        StopWatch watch(stop_);
        std::vector<NodeId, NoInitAllocator<NodeId>> to(placed_);
        tbb::parallel_for(tbb::blocked_range<NodeId>(0, placed_, 16384), [&](const tbb::blocked_range<NodeId>& r) {
            for (NodeId i = r.begin(); i != r.end(); ++i) {
                const PackedNode& n = nodes[i];
                to[i] = n.is_dir() ? folder_ids_[n.folder] : n.folder;
            }
        });
        std::exchange(folder_ids_, {});
        constexpr unsigned kAhead = 16;
        NodeId ahead[kAhead];
        const auto want = [&nodes](NodeId at) {
            const auto* p = reinterpret_cast<const char*>(&nodes[at]);
            __builtin_prefetch(p, 1);
            __builtin_prefetch(p + sizeof(PackedNode) - 1, 1);
        };
        for (NodeId start = 0; start < placed_; ++start) {
            // Between cycles only: a cycle left half-way would lose the node it carries.
            if (watch.stopped(1)) return false;
            if (to[start] == start) continue;
            PackedNode carried = nodes[start];
            // The next steps of the cycle, `queued` of them from `head` on; `scout` the step after.
            unsigned head = 0, queued = 0;
            NodeId scout = to[start];
            const auto look = [&] {
                ahead[(head + queued) % kAhead] = scout;
                want(scout);
                ++queued;
                scout = to[scout];
            };
            while (queued < kAhead && scout != start) look();
            while (queued) {
                const NodeId at = ahead[head];
                head = (head + 1) % kAhead;
                --queued;
                std::swap(carried, nodes[at]);
                to[at] = at;
                if (scout != start) look();
            }
            nodes[start] = carried;
            to[start] = start;
        }
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nodes.size(), 16384),
                          [&nodes](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i)
                                  if (!nodes[i].is_dir()) nodes[i].folder = kNoNode;
                          });
        return true;
    }

    ScanTree& t_;
    WalkEntry& entry_;
    const std::atomic<bool>* stop_;
    std::vector<NewLink> links_;
    std::vector<FileList> lists_;
    std::vector<std::uint64_t> file_slot_;  // a bit over the child id list: the child is a file
    std::vector<NodeId> folder_ids_;  // by row
    NodeId placed_ = 0;
    // Items left out below each row, kept only for a walk that left some out.
    struct Extra {
        std::uint64_t items = 0, folders = 0;
    };
    bool spans_ = false;
    std::vector<Extra> extra_;
    std::vector<std::pair<NodeId, std::uint64_t>> excluded_;
    // What one run of place_files met: files with several names, and files left out.
    struct Placed {
        std::vector<NewLink> links;
        std::vector<std::pair<NodeId, std::uint64_t>> excluded;
    };
    // Files per run of place_files at the least: fewer are placed faster on one thread.
    static constexpr std::uint64_t kFilesPerRun = 16384;
};

}  // namespace qd::scan
