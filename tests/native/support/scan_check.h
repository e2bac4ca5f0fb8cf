#pragma once
// Helpers for scan-engine tests: running on a pool of a given size, finding nodes by path,
// and checking a tree against its invariants by recomputing everything from the children.

#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/path.h"
#include "platform/fs.h"
#include "scan/tree.h"

namespace qd::test {

// Runs f on a task pool of `threads` workers (tbb::task_arena::automatic: one per processor).
template <class F>
auto in_pool(int threads, F&& f) {
    tbb::task_arena arena(threads);
    return arena.execute(std::forward<F>(f));
}

// A whole scan of `path` on the default pool; throws when it does not yield a tree.
inline scan::ScanTree scan_tree(const std::string& path) {
    scan::Progress p;
    auto tree = scan::scan_folder(path, p);
    if (!tree) throw std::runtime_error("scan failed: " + std::string(scan::to_string(tree.error())));
    return std::move(*tree);
}

inline std::string pool_name(int threads) {
    return threads == tbb::task_arena::automatic ? "default" : std::to_string(threads);
}

// The path of a live node relative to the scanned folder ("" for the root), its names joined
// with '/' on every system, as the tests write them.
inline std::string rel_path(const scan::ScanTree& t, scan::NodeId id) {
    const std::string p = *t.path_of(id);
    if (id == 0) return {};
    const char sep = platform::path::separator();
    std::size_t skip = t.root_path().size();
    if (skip && t.root_path().back() != sep) ++skip;
    std::string rel = p.substr(skip);
    if (sep != '/') std::replace(rel.begin(), rel.end(), sep, '/');
    return rel;
}

// The live node at `rel` below the root, by on-disk names.
inline std::optional<scan::NodeId> find(const scan::ScanTree& t, std::string_view rel) {
    scan::NodeId cur = 0;
    std::string want;
    while (!rel.empty()) {
        const auto cut = rel.find('/');
        const std::string_view comp = rel.substr(0, cut);
        want = platform::path::join(*t.path_of(cur), comp);
        std::optional<scan::NodeId> next;
        for (scan::NodeId c : t.children(cur))
            if (t.path_of(c) == want) next = c;
        if (!next) return std::nullopt;
        cur = *next;
        rel = cut == std::string_view::npos ? std::string_view() : rel.substr(cut + 1);
    }
    return cur;
}

struct Facts {
    std::uint64_t size, files, dirs;
    bool is_dir, error;
    std::string name;  // the shown name
    auto operator<=>(const Facts&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Facts& f) {
    return os << (f.is_dir ? "dir " : "file ") << '"' << f.name << "\" size " << f.size
              << " files " << f.files << " dirs " << f.dirs << (f.error ? " error" : "");
}

// Every live node reachable from the root, by relative path.
inline std::map<std::string, Facts> facts_by_path(const scan::ScanTree& t) {
    std::map<std::string, Facts> out;
    std::vector<scan::NodeId> stack{0};
    while (!stack.empty()) {
        const scan::NodeId id = stack.back();
        stack.pop_back();
        const scan::Node& n = t.node(id);
        out[rel_path(t, id)] = {n.size, n.files, n.dirs, n.is_dir(), n.error(),
                                std::string(t.name(id))};
        for (scan::NodeId c : t.children(id)) stack.push_back(c);
    }
    return out;
}

// Checks every invariant of a tree by recomputation; returns the violations found (empty when
// none). `fresh`: the tree came straight from a scan, so folder times are exact too.
inline std::string check_invariants(const scan::ScanTree& t, bool fresh) {
    std::ostringstream bad;
    const auto n_nodes = static_cast<scan::NodeId>(t.arena_size());
    if (n_nodes == 0) return "empty arena";
    if (!t.is_live(0) || t.node(0).has_parent()) bad << "root 0 not a live parentless node\n";
    std::vector<int> listed(n_nodes, 0);
    std::size_t reachable = 0;
    std::vector<scan::NodeId> stack{0};
    while (!stack.empty()) {
        const scan::NodeId id = stack.back();
        stack.pop_back();
        ++reachable;
        const scan::Node& n = t.node(id);
        const auto kids = t.children(id);
        if (!n.is_dir() && (!kids.empty() || n.files != (n.excluded() ? 0u : 1u) || n.dirs != 0))
            bad << "file " << id << " has children or wrong counts\n";
        // An item left out is listed and counted nowhere.
        if (n.excluded() && (!kids.empty() || n.size || n.files || n.dirs || n.allocated))
            bad << "excluded item " << id << " holds something\n";
        // A folder's error flag: it could not be listed (then it is empty), or a folder below
        // it could not (then one of its children carries the flag too).
        if (n.error() && kids.empty() && (n.size || n.files || n.dirs))
            bad << "unreadable folder " << id << " is not empty\n";
        bool child_error = false;
        std::uint64_t size = 0, files = 0, dirs = 0, allocated = 0;
        std::int64_t modified = platform::kNoTime;
        const scan::Measure by = t.measure();
        for (std::size_t i = 0; i < kids.size(); ++i) {
            const scan::NodeId c = kids[i];
            if (c >= n_nodes) {
                bad << "child id " << c << " out of range\n";
                continue;
            }
            const scan::Node& k = t.node(c);
            ++listed[c];
            if (k.parent != id) bad << "child " << c << " of " << id << " points elsewhere\n";
            if (k.removed()) bad << "removed node " << c << " still listed in " << id << "\n";
            size = scan::saturating_add(size, k.size);
            allocated = scan::saturating_add(allocated, k.allocated);
            child_error = child_error || k.error();
            files += k.files;
            dirs += k.dirs + (k.is_dir() && !k.excluded() ? 1 : 0);
            modified = std::max(modified, k.modified);
            if (i > 0) {
                const scan::Node& prev = t.node(kids[i - 1]);
                const bool in_order = prev.measure(by) > k.measure(by) ||
                                      (prev.measure(by) == k.measure(by) && t.name(kids[i - 1]) <= t.name(c));
                if (!in_order)
                    bad << "children of " << id << " out of order at " << i << " (\""
                        << t.name(kids[i - 1]) << "\" " << prev.measure(by) << " before \"" << t.name(c)
                        << "\" " << k.measure(by) << ")\n";
            }
            stack.push_back(c);
        }
        if (!kids.empty() && n.error() != child_error)
            bad << "folder " << id << " \"" << t.name(id) << "\" error " << n.error()
                << " but its children's " << child_error << "\n";
        if (n.is_dir() && (size != n.size || files != n.files || dirs != n.dirs))
            bad << "folder " << id << " \"" << t.name(id) << "\" holds " << n.size << "/"
                << n.files << "/" << n.dirs << " but its children sum to " << size << "/"
                << files << "/" << dirs << "\n";
        // A folder's space on disk: its own listing's blocks and everything below it.
        if (n.is_dir() && n.allocated < allocated)
            bad << "folder " << id << " \"" << t.name(id) << "\" on disk " << n.allocated
                << " but its children's sum to " << allocated << "\n";
        if (fresh && n.is_dir() && modified != n.modified)
            bad << "folder " << id << " modified " << n.modified << " but newest below is "
                << modified << "\n";
        if (reachable > n_nodes) return bad.str() + "cycle in children\n";
    }
    // Liveness recomputed from the flags (a parent may have a later id than its child once ids
    // are given back and taken again), and compared with is_live wherever that costs little (it
    // walks up to the root).
    std::vector<signed char> alive(n_nodes, -1);
    std::vector<std::uint32_t> depth(n_nodes, 0);
    std::vector<scan::NodeId> chain;
    std::size_t live = 0;
    for (scan::NodeId id = 0; id < n_nodes; ++id) {
        chain.clear();
        for (scan::NodeId cur = id; alive[cur] < 0;) {
            chain.push_back(cur);
            const scan::Node& c = t.node(cur);
            if (!c.has_parent() || c.removed() || c.parent >= n_nodes || chain.size() > n_nodes) break;
            cur = c.parent;
        }
        if (chain.size() > n_nodes) return bad.str() + "cycle in parents\n";
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const scan::Node& c = t.node(*it);
            const bool up_known = c.has_parent() && c.parent < n_nodes && alive[c.parent] >= 0;
            alive[*it] = !c.removed() && (!c.has_parent() || (up_known && alive[c.parent] == 1));
            depth[*it] = up_known ? depth[c.parent] + 1 : 0;
        }
        if (depth[id] < 64 && t.is_live(id) != bool(alive[id]))
            bad << "is_live(" << id << ") is " << t.is_live(id) << "\n";
        if (!alive[id]) {
            if (t.path_of(id) || t.node_record(id)) bad << "stale node " << id << " resolves\n";
            continue;
        }
        ++live;
        if (id != 0 && listed[id] != 1)
            bad << "live node " << id << " listed " << listed[id] << " times\n";
    }
    if (live != reachable)
        bad << live << " live nodes but " << reachable << " reachable from the root\n";
    return bad.str();
}

}  // namespace qd::test
