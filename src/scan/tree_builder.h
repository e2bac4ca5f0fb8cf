#pragma once
// Internal to the scan engine: turns walk results into arena nodes.

#include <algorithm>
#include <vector>

#include "scan/tree.h"

namespace qd::scan {

// Appends walk results to the arena in pre-order, each folder's children sorted by size order
// as they are placed. Iterative, so tree depth costs heap, not stack.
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
            const std::uint8_t flags = NodeFlags::kDir | (w->error ? NodeFlags::kError : 0);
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

// Builds a fresh tree from a whole walk with the walk's memory released as the arena fills, so
// the two never both live in full. Ids are the same pre-order as Builder's: a folder's child
// that is a folder takes the next id and its whole subtree the ids after it, so every id
// follows from the walk's counts alone. The first pass places folders (their child lists and
// folder rows, and what their own node needs) without writing nodes; the second goes through
// the folders in the order the walk listed them, writes each folder's node and its files'
// nodes, and gives back the walk's memory behind it.
class ScanTree::FreshBuilder {
public:
    FreshBuilder(ScanTree& tree, WalkEntry& entry) : t_(tree), entry_(entry) {}

    void build() {
        const WalkFolder& top = entry_.root();
        const std::size_t total = 1 + top.files + top.dirs;
        t_.nodes_.resize(total);  // unwritten: pages are taken as nodes land on them
        is_folder_.assign(total, false);
        records_.resize(entry_.listed_count());
        place_folders(top);
        write_listed();
        std::sort(links_.begin(), links_.end(), [](const NewLink& a, const NewLink& b) { return a.id < b.id; });
        t_.settle_new(0, links_);
    }

private:
    struct Record {
        const WalkFile* files;
        std::uint64_t size, own_allocated;
        std::int64_t modified;
        NameRef name;
        std::uint32_t nfiles;
        NodeId id, parent, row;
        std::uint16_t lister;
        bool error;
    };

    void place_folders(const WalkFolder& top) {
        struct Pending {
            const WalkFolder* folder;
            NodeId id, parent;
        };
        std::vector<Pending> stack{{&top, 0, kNoNode}};
        const NamePool& pool = t_.names_;
        while (!stack.empty()) {
            const Pending p = stack.back();
            stack.pop_back();
            const WalkFolder& w = *p.folder;
            is_folder_[p.id] = true;
            const std::uint32_t row = t_.new_folder();
            const std::uint32_t count = w.nfiles + w.nsubs;
            const auto begin = static_cast<std::uint32_t>(t_.child_ids_.size());
            t_.folders_[row] = FolderPart{w.files, w.dirs, begin, count};
            t_.child_ids_.resize(begin + count);
            // Files and subfolders each come in size order; merged, they are the folder's order.
            NodeId next = p.id + 1;
            std::uint32_t i = 0, j = 0;
            for (std::uint32_t k = 0; k < count; ++k) {
                const bool take_sub =
                    i == w.nfiles ||
                    (j < w.nsubs && by_size_then_name(w.sub_list[j]->size, pool.view(w.sub_list[j]->name),
                                                      w.file_list[i].size, pool.view(w.file_list[i].name)));
                t_.child_ids_[begin + k] = next;
                if (take_sub) {
                    const WalkFolder* s = w.sub_list[j++];
                    stack.push_back({s, next, p.id});
                    next += static_cast<NodeId>(1 + s->files + s->dirs);
                } else {
                    ++i;
                    next += 1;
                }
            }
            const std::uint8_t flags = NodeFlags::kDir | (w.error ? NodeFlags::kError : 0);
            if (w.listed == WalkFolder::kNotListed) {
                // Never listed (unreadable, or skipped on cancel): no files, and rare.
                t_.nodes_[p.id] = PackedNode{w.size, w.own_allocated, PackedNode::pack(w.modified, flags), w.name,
                                             p.parent, row};
            } else {
                records_[w.listed] = Record{w.file_list, w.size, w.own_allocated, w.modified, w.name, w.nfiles,
                                            p.id,        p.parent, row,    w.lister,     w.error};
            }
        }
    }

    void write_listed() {
        for (const Record& r : records_) {
            entry_.release_before(r.lister, r.files);
            const std::uint8_t flags = NodeFlags::kDir | (r.error ? NodeFlags::kError : 0);
            t_.nodes_[r.id] = PackedNode{r.size, r.own_allocated, PackedNode::pack(r.modified, flags), r.name, r.parent, r.row};
            const FolderPart& f = t_.folders_[r.row];
            std::uint32_t next_file = 0;
            for (std::uint32_t k = 0; k < f.child_count; ++k) {
                const NodeId id = t_.child_ids_[f.child_begin + k];
                if (is_folder_[id]) continue;
                const WalkFile& file = r.files[next_file++];
                std::uint64_t allocated = file.allocated;
                std::uint8_t file_flags = 0;
                if (file.linked()) {
                    const WalkLink& l = entry_.link(file);
                    links_.push_back({id, {l.volume, l.file}, l.allocated});
                    allocated = 0;
                    file_flags = NodeFlags::kLinked;
                }
                t_.nodes_[id] = PackedNode{file.size, allocated, PackedNode::pack(file.modified, file_flags), file.name,
                                           r.id, kNoNode};
            }
        }
    }

    ScanTree& t_;
    WalkEntry& entry_;
    std::vector<bool> is_folder_;
    std::vector<Record> records_;
    std::vector<NewLink> links_;
};

}  // namespace qd::scan
