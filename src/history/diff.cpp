#include "history/diff.h"

#include <algorithm>

namespace qd::history {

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

// One listed change with the changes listed below it.
struct Entry {
    Change change;
    std::vector<Entry> below;
};

void sort_level(std::vector<Entry>& level) {
    std::sort(level.begin(), level.end(), [](const Entry& a, const Entry& b) {
        const Delta x = abs_delta(a.change.size), y = abs_delta(b.change.size);
        if (x != y) return x > y;
        return a.change.path < b.change.path;
    });
    for (Entry& e : level) sort_level(e.below);
}

void flatten(std::vector<Entry>& level, std::vector<Change>& out) {
    for (Entry& e : level) {
        out.push_back(std::move(e.change));
        flatten(e.below, out);
    }
}

class Differ {
public:
    Differ(const ScanTree& o, const ScanTree& n) : old_(o), new_(n) {}

    std::vector<Entry> run() {
        std::vector<Entry> top;
        compare_children(0, 0, top);
        return top;
    }

private:
    struct Side {
        std::string_view name;
        bool dir;
        NodeId id;
        bool operator<(const Side& o) const { return name != o.name ? name < o.name : dir < o.dir; }
    };

    static std::vector<Side> sides(const ScanTree& t, NodeId folder) {
        std::vector<Side> s;
        for (const NodeId c : t.children(folder)) s.push_back({t.disk_name(c), t.node(c).is_dir(), c});
        std::sort(s.begin(), s.end());
        return s;
    }

    static Change whole(const ScanTree& t, NodeId id, ChangeState state) {
        const scan::Node n = t.node(id);
        const Delta sign = state == ChangeState::Gone ? -1 : 1;
        return Change{*t.path_of(id), sign * Delta(n.size), sign * Delta(n.allocated), sign * Delta(n.files), state};
    }

    // Lists the changes among the children of the matched folders `o` and `n` into `out`.
    void compare_children(NodeId o, NodeId n, std::vector<Entry>& out) {
        const auto a = sides(old_, o), b = sides(new_, n);
        std::size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            if (j == b.size() || (i < a.size() && a[i] < b[j])) {
                out.push_back({whole(old_, a[i++].id, ChangeState::Gone), {}});
            } else if (i == a.size() || b[j] < a[i]) {
                out.push_back({whole(new_, b[j++].id, ChangeState::New), {}});
            } else {
                compare(a[i++].id, b[j++].id, out);
            }
        }
    }

    void compare(NodeId o, NodeId n, std::vector<Entry>& out) {
        const scan::Node x = old_.node(o), y = new_.node(n);
        Change c{*new_.path_of(n), Delta(y.size) - Delta(x.size), Delta(y.allocated) - Delta(x.allocated),
                 Delta(y.files) - Delta(x.files), ChangeState::Grown};
        c.state = c.size < 0 ? ChangeState::Shrunk : ChangeState::Grown;
        std::vector<Entry> below;
        if (x.is_dir()) compare_children(o, n, below);
        if (c.size == 0) {
            // Not changed itself: what changed inside it stands on its own.
            for (Entry& e : below) out.push_back(std::move(e));
            return;
        }
        if (below.size() == 1 && below.front().change.size == c.size && below.front().change.allocated == c.allocated &&
            below.front().change.files == c.files) {
            out.push_back(std::move(below.front()));
            return;
        }
        out.push_back({std::move(c), std::move(below)});
    }

    const ScanTree& old_;
    const ScanTree& new_;
};

}  // namespace

std::vector<Change> diff_trees(const ScanTree& old_tree, const ScanTree& new_tree) {
    std::vector<Entry> top = Differ(old_tree, new_tree).run();
    sort_level(top);
    std::vector<Change> out;
    flatten(top, out);
    return out;
}

}  // namespace qd::history
