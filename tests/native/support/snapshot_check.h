/*
 * Lets saved-scan tests compare trees and get a tree's saved bytes. differences reports root path
 * and identity, then, when both arenas hold the same number of slots, each slot whose counts,
 * times, parent, flags, names, link record or child list disagree; saved writes a snapshot into a
 * string.
 */
#pragma once
// Helpers for saved-scan tests: every difference between two trees, and a tree as saved bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "history/snapshot.h"
#include "scan/tree.h"

namespace qd::test {

// Every difference between two arenas, slot by slot.
inline std::string differences(const scan::ScanTree& a, const scan::ScanTree& b) {
    std::ostringstream d;
    if (a.root_path() != b.root_path()) d << "root path " << a.root_path() << " / " << b.root_path() << "\n";
    if (!(a.root_identity() == b.root_identity())) d << "root identity\n";
    // Slots cannot be paired when the arenas differ in size, so the slot-by-slot comparison is
    // skipped.
    if (a.arena_size() != b.arena_size()) {
        d << "arena " << a.arena_size() << " / " << b.arena_size() << "\n";
        return d.str();
    }
    for (scan::NodeId id = 0; id < a.arena_size(); ++id) {
        const scan::Node x = a.node(id), y = b.node(id);
        const auto la = a.link_of(id), lb = b.link_of(id);
        const bool same_link = la.has_value() == lb.has_value() &&
                               (!la || (la->volume == lb->volume && la->file == lb->file && la->allocated == lb->allocated));
        const auto ka = a.children(id), kb = b.children(id);
        if (x.size != y.size || x.allocated != y.allocated || x.files != y.files || x.dirs != y.dirs ||
            x.modified != y.modified || x.parent != y.parent || x.flags != y.flags || a.name(id) != b.name(id) ||
            a.disk_name(id) != b.disk_name(id) || !same_link || !std::equal(ka.begin(), ka.end(), kb.begin(), kb.end()))
            d << "item " << id << " (" << a.name(id) << ") differs\n";
    }
    return d.str();
}

inline std::string saved(const scan::ScanTree& tree, const history::SnapshotInfo& info) {
    std::ostringstream out;
    // A failed write marks the test failed but still returns whatever was written.
    EXPECT_TRUE(history::write_snapshot(out, tree, info).has_value());
    return out.str();
}

// A fixed time goes into the info, so two calls on one tree build the same info.
inline std::string saved(const scan::ScanTree& tree) { return saved(tree, history::info_for(tree, 1704067200000)); }

}  // namespace qd::test
