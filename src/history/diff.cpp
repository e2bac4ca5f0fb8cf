/*
 * Compares two scan trees by walking matched folders together and merging each pair's children,
 * which are sorted by disk name and then kind. Differ keeps an explicit stack of Frames rather
 * than recursing, and records each change in the flat `entries` vector, where each Entry holds its
 * nested changes as indexes. When a folder's frame is done, settle decides whether the folder
 * itself is listed or only what changed in it. diff_trees then sorts each level by the larger
 * absolute size change, then by path, and flattens the entries depth first.
 */
#include "history/diff.h"

#include <algorithm>

namespace qd::history {

// All four states return from the switch; the trailing return is reached only by a value outside
// the enum.
std::string_view to_string(ChangeState s) {
    switch (s) {
        case ChangeState::Grown: return "grown";
        case ChangeState::Shrunk: return "shrunk";
        case ChangeState::New: return "new";
        case ChangeState::Gone: return "gone";
    }
    return "grown";
}

namespace {

using scan::Delta;
using scan::NodeId;
using scan::ScanTree;

Delta abs_delta(Delta d) { return d < 0 ? -d : d; }

// Listed changes, each with the changes listed below it, kept flat (trees may be deep).
struct Entry {
    Change change;
    std::vector<std::size_t> below;
};

class Differ {
public:
    Differ(const ScanTree& o, const ScanTree& n) : old_(o), new_(n) {}

    // The top-level entries: the changes below the two scanned folders.
    std::vector<std::size_t> run() {
        std::vector<Frame> stack;
        // The root pair (0, 0) opens with a zero Change, so settle never lists it and its changes
        // go to `top`.
        stack.push_back(open(0, 0, Change{}));
        std::vector<std::size_t> top;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.i < f.a.size() || f.j < f.b.size()) {
                // A merge of the two sorted child lists. For example, a=[x, y] and b=[y, z] give x
                // gone, y matched, z new.
                if (f.j == f.b.size() || (f.i < f.a.size() && f.a[f.i] < f.b[f.j])) {
                    f.below.push_back(add(whole(old_, f.a[f.i++].id, ChangeState::Gone)));
                } else if (f.i == f.a.size() || f.b[f.j] < f.a[f.i]) {
                    f.below.push_back(add(whole(new_, f.b[f.j++].id, ChangeState::New)));
                } else {
                    // Equal name and kind: the same item in both scans.
                    const NodeId o = f.a[f.i++].id, n = f.b[f.j++].id;
                    Change c = matched(o, n);
                    // The old node's kind is enough, because Sides compare equal only when their
                    // kinds are equal too.
                    if (old_.node(o).is_dir()) {
                        // The push may reallocate `stack` and leave `f` dangling, which is why
                        // nothing after it touches `f` before `continue`.
                        stack.push_back(open(o, n, std::move(c)));  // f is not used past here
                    } else if (c.size != 0) {
                        f.below.push_back(add(std::move(c)));
                    }
                }
                continue;
            }
            // Moved out before the pop, since `f` refers into the stack.
            Frame done = std::move(f);
            stack.pop_back();
            // A frame closing at the bottom of the stack hands its entries to the top-level list.
            std::vector<std::size_t>& up = stack.empty() ? top : stack.back().below;
            settle(done, up);
        }
        return top;
    }

    std::vector<Entry> entries;

private:
    struct Side {
        std::string_view name;
        bool dir;
        NodeId id;
        // Orders by name bytes, then file before folder, so a file and a folder of one name are
        // different items.
        bool operator<(const Side& o) const { return name != o.name ? name < o.name : dir < o.dir; }
    };
    // Two matched folders being compared child by child.
    struct Frame {
        Change change;
        std::vector<Side> a, b;
        std::size_t i = 0, j = 0;
        std::vector<std::size_t> below;
    };

    Frame open(NodeId o, NodeId n, Change c) {
        Frame f;
        f.change = std::move(c);
        f.a = sides(old_, o);
        f.b = sides(new_, n);
        return f;
    }

    std::size_t add(Change c) {
        entries.push_back({std::move(c), {}});
        return entries.size() - 1;
    }

    // A finished folder: listed with what changed in it, or only what changed in it when it did
    // not change itself or its change is just its one changed child's.
    void settle(Frame& f, std::vector<std::size_t>& up) {
        const Change& c = f.change;
        // A folder whose size did not change is not listed, and its changed children move up to
        // its parent's list.
        if (c.size == 0) {
            up.insert(up.end(), f.below.begin(), f.below.end());
            return;
        }
        // A folder whose only listed change has exactly its deltas is replaced by that child. For
        // example, a folder that grew by 4096 because one file grew by 4096 lists just the file.
        if (f.below.size() == 1) {
            const Change& k = entries[f.below.front()].change;
            if (k.size == c.size && k.allocated == c.allocated && k.files == c.files) {
                up.push_back(f.below.front());
                return;
            }
        }
        // The folder is added after its children, so its entry index is larger than theirs; the
        // order is fixed later in diff_trees.
        const std::size_t e = add(std::move(f.change));
        entries[e].below = std::move(f.below);
        up.push_back(e);
    }

    static std::vector<Side> sides(const ScanTree& t, NodeId folder) {
        std::vector<Side> s;
        // Matching uses disk_name, the item's name as stored on the drive.
        for (const NodeId c : t.children(folder)) s.push_back({t.disk_name(c), t.node(c).is_dir(), c});
        std::sort(s.begin(), s.end());
        return s;
    }

    static Change whole(const ScanTree& t, NodeId id, ChangeState state) {
        const scan::Node n = t.node(id);
        // A gone item's numbers are negated and a new item's are kept, so both count toward the
        // total size change.
        const Delta sign = state == ChangeState::Gone ? -1 : 1;
        return Change{*t.path_of(id), sign * Delta(n.size), sign * Delta(n.allocated), sign * Delta(n.files), state};
    }

    Change matched(NodeId o, NodeId n) const {
        const scan::Node x = old_.node(o), y = new_.node(n);
        // A matched item reports its path in the new scan.
        Change c{*new_.path_of(n), Delta(y.size) - Delta(x.size), Delta(y.allocated) - Delta(x.allocated),
                 Delta(y.files) - Delta(x.files), ChangeState::Grown};
        // A change of exactly zero reads as Grown. Only folders get here, and settle leaves out
        // those whose size change is zero.
        c.state = c.size < 0 ? ChangeState::Shrunk : ChangeState::Grown;
        return c;
    }

    const ScanTree& old_;
    const ScanTree& new_;
};

}  // namespace

std::vector<Change> diff_trees(const ScanTree& old_tree, const ScanTree& new_tree) {
    Differ d(old_tree, new_tree);
    std::vector<std::size_t> top = d.run();
    std::vector<Entry>& entries = d.entries;
    // Larger absolute size change first, then path bytes ascending. For example, -500 sorts before
    // +300.
    const auto larger_first = [&entries](std::size_t x, std::size_t y) {
        const Change& a = entries[x].change;
        const Change& b = entries[y].change;
        const Delta p = abs_delta(a.size), q = abs_delta(b.size);
        if (p != q) return p > q;
        return a.path < b.path;
    };
    std::vector<Change> out;
    out.reserve(entries.size());
    // Depth first, each level in its order: a folder before what changed in it.
    std::sort(top.begin(), top.end(), larger_first);
    // Pushed in reverse, so the largest change is popped first.
    std::vector<std::size_t> stack(top.rbegin(), top.rend());
    while (!stack.empty()) {
        Entry& e = entries[stack.back()];
        stack.pop_back();
        out.push_back(std::move(e.change));
        // Children are sorted as their folder is popped and pushed in reverse, so the first child
        // is output right after its folder.
        std::sort(e.below.begin(), e.below.end(), larger_first);
        stack.insert(stack.end(), e.below.rbegin(), e.below.rend());
    }
    return out;
}

}  // namespace qd::history
