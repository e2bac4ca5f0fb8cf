#include "scan/tree.h"

namespace qd::scan {

ChildPage ScanTree::children_page(NodeId id, std::size_t offset) const {
    ChildPage page;
    const std::span<const NodeId> all = children(id);
    const std::span<const NodeId> kids = all.subspan(std::min(offset, all.size()));
    const std::size_t listed = std::min(kids.size(), kPageLimit);
    page.items.reserve(listed);
    for (std::size_t i = 0; i < listed; ++i) {
        if (auto r = node_record(kids[i])) page.items.push_back(std::move(*r));
    }
    for (std::size_t i = listed; i < kids.size(); ++i) {
        page.more_count += 1;
        page.more_size = saturating_add(page.more_size, nodes_[kids[i]].size);
    }
    return page;
}

}  // namespace qd::scan
