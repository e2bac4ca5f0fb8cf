/*
 * Lists one page of a folder's children from an offset, in the tree's own measure or another: up
 * to kPageLimit children become records, and the rest are only counted and summed (size and
 * allocation) into the page's remainder.
 */
#include <algorithm>

#include "scan/tree.h"

namespace qd::scan {

ChildPage ScanTree::children_page(NodeId id, std::size_t offset) const {
    return children_page(id, offset, measure_);
}

ChildPage ScanTree::children_page(NodeId id, std::size_t offset, Measure by) const {
    ChildPage page;
    const std::span<const NodeId> stored = children(id);
    // Pages in the other measure's order sort a copy; the tree keeps its own order.
    std::vector<NodeId> resorted;
    std::span<const NodeId> all = stored;
    if (by != measure_ && stored.size() > 1) {
        resorted.assign(stored.begin(), stored.end());
        // The stable sort keeps children that tie in the other measure in the tree's stored order.
        std::stable_sort(resorted.begin(), resorted.end(), [this, by](NodeId a, NodeId b) { return order(a, b, by); });
        all = resorted;
    }
    // An offset past the end gives an empty page: with 10 children and offset 12, min(12, 10)
    // leaves nothing.
    const std::span<const NodeId> kids = all.subspan(std::min(offset, all.size()));
    const std::size_t listed = std::min(kids.size(), kPageLimit);
    page.items.reserve(listed);
    for (std::size_t i = 0; i < listed; ++i) {
        // A child with no record is left out of items and not counted in more_count.
        if (auto r = node_record(kids[i])) page.items.push_back(std::move(*r));
    }
    for (std::size_t i = listed; i < kids.size(); ++i) {
        page.more_count += 1;
        page.more_size = saturating_add(page.more_size, nodes_[kids[i]].size);
        page.more_allocated = saturating_add(page.more_allocated, nodes_[kids[i]].allocated);
    }
    return page;
}

}  // namespace qd::scan
