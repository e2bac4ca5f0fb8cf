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
    Builder(ScanTree& tree, const NamePool& src, bool adopt)
        : t_(tree), src_(src), adopt_(adopt), writer_(tree.names_) {}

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
            const std::uint8_t flags = Node::kDir | (w->error ? Node::kError : 0);
            t_.nodes_.push_back(
                Node{w->size, w->files, w->dirs, w->modified, take(w->name), parent, 0, 0, flags});
            open_frame(id, *w);
        } else {
            const WalkFile* f = p.child.file;
            t_.nodes_.push_back(Node{f->size, 1, 0, f->modified, take(f->name), parent, 0, 0, 0});
        }
        return id;
    }

    void open_frame(NodeId id, const WalkFolder& w) {
        const std::size_t begin = scratch_.size();
        for (std::uint32_t i = 0; i < w.nfiles; ++i) {
            const WalkFile& f = w.file_list[i];
            scratch_.push_back({f.size, f.name, {&f, nullptr}});
        }
        for (std::uint32_t i = 0; i < w.nsubs; ++i) {
            const WalkFolder* s = w.sub_list[i];
            scratch_.push_back({s->size, s->name, {nullptr, s}});
        }
        std::stable_sort(scratch_.begin() + static_cast<std::ptrdiff_t>(begin), scratch_.end(),
                         [this](const Pending& a, const Pending& b) {
                             if (a.size != b.size) return a.size > b.size;
                             return src_.view(a.name) < src_.view(b.name);
                         });
        const auto count = static_cast<std::uint32_t>(scratch_.size() - begin);
        Node& n = t_.nodes_[id];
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
            const std::uint32_t slot = t_.nodes_[parent].child_begin + top.next;
            ++top.next;  // before push(), which may grow the stack
            const NodeId child = push(p, parent);
            t_.child_ids_[slot] = child;
        }
    }

    ScanTree& t_;
    const NamePool& src_;
    bool adopt_;
    NamePool::Writer writer_;
    std::vector<Pending> scratch_;
    std::vector<Frame> stack_;
};

}  // namespace qd::scan
