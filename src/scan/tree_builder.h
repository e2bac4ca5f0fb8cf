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
    Builder(ScanTree& tree, const NamePool& src, Names names)
        : t_(tree), src_(src), adopt_(names == Names::Adopt), writer_(tree.names_) {}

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
