#pragma once
// The shape of a scanned tree, for the tests of very deep trees: how deep it goes, what sits at
// the bottom, and how many folders were flagged.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "scan/tree.h"

namespace qd::test {

struct TreeShape {
    std::size_t depth = 0;  // levels below the root of the deepest node
    std::size_t errors = 0;
    std::uint64_t deepest_size = 0;
    bool deepest_is_file = false;
};

inline TreeShape shape_of(const scan::ScanTree& t) {
    TreeShape s;
    std::vector<std::pair<scan::NodeId, std::size_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [id, depth] = stack.back();
        stack.pop_back();
        if (t.node(id).error()) ++s.errors;
        if (depth > s.depth) {
            s.depth = depth;
            s.deepest_size = t.node(id).size;
            s.deepest_is_file = !t.node(id).is_dir();
        }
        for (scan::NodeId c : t.children(id)) stack.push_back({c, depth + 1});
    }
    return s;
}

}  // namespace qd::test
