// In-place changes after a scan: rescans, removals and renames. Each touches only the changed
// subtree and the path to the root; totals move by deltas, never by a recount.

#include <algorithm>

#include "platform/fs.h"
#include "scan/tree.h"
#include "scan/tree_builder.h"

namespace qd::scan {

void ScanTree::sort_children(NodeId id) {
    if (nodes_[id].folder == kNoNode) return;
    const FolderPart& n = folder_of(id);
    auto first = child_ids_.begin() + n.child_begin;
    std::stable_sort(first, first + n.child_count,
                     [this](NodeId a, NodeId b) { return size_order(a, b); });
}

void ScanTree::resort_upward(NodeId id) {
    for (NodeId cur = id;;) {
        sort_children(cur);
        const PackedNode& n = nodes_[cur];
        if (!n.has_parent() || n.parent >= nodes_.size()) return;
        cur = n.parent;
    }
}

namespace {
std::uint64_t apply(std::uint64_t value, Delta delta) {
    const Delta sum = static_cast<Delta>(value) + delta;
    if (sum < 0) return 0;
    const Delta max = static_cast<Delta>(UINT64_MAX);
    return static_cast<std::uint64_t>(sum > max ? max : sum);
}
}  // namespace

// Sizes saturate: a total that would pass the largest value stays there, meaning "at least
// this much", so its true value is unknown and a decrease cannot be taken from it. Such a total
// is summed again from the folder's children instead. They are up to date by then: the node
// itself has its new values before this is called (a removed node is flagged first, and left
// out), and the walk goes upward, so each folder's changed child was done just before it. This
// costs one pass over a folder's children, and only for a saturated one. Counts need no such
// care: they are bounded by the number of nodes and never come near the limit.
void ScanTree::add_to_ancestors(NodeId id, Delta dsize, Delta dfiles, Delta ddirs, Delta dallocated) {
    const auto resum = [this](NodeId folder, std::uint64_t PackedNode::*member) {
        std::uint64_t sum = 0;
        for (NodeId c : children(folder))
            if (!nodes_[c].removed()) sum = saturating_add(sum, nodes_[c].*member);
        return sum;
    };
    for (NodeId cur = nodes_[id].parent; cur != kNoNode && cur < nodes_.size();
         cur = nodes_[cur].parent) {
        PackedNode& a = nodes_[cur];
        a.size = a.size == kSaturated && dsize < 0 ? resum(cur, &PackedNode::size) : apply(a.size, dsize);
        a.allocated = a.allocated == kSaturated && dallocated < 0 ? resum(cur, &PackedNode::allocated)
                                                                  : apply(a.allocated, dallocated);
        FolderPart& f = folder_of(cur);
        f.files = apply(f.files, dfiles);
        f.dirs = apply(f.dirs, ddirs);
    }
}

// A folder's error flag says its total is incomplete: it could not be listed, or something
// below it could not. After id's flag changed, or id left the tree, its ancestors follow; the
// walk up stops at the first one whose flag stays as it was.
void ScanTree::refresh_errors_upward(NodeId id) {
    for (NodeId cur = id;;) {
        const NodeId up = nodes_[cur].parent;
        if (up == kNoNode || up >= nodes_.size()) return;
        bool error = !nodes_[cur].removed() && nodes_[cur].error();
        for (NodeId c : children(up)) {
            if (error) break;
            error = !nodes_[c].removed() && nodes_[c].error();
        }
        PackedNode& a = nodes_[up];
        if (error == a.error()) return;
        a.set_flag(NodeFlags::kError, error);
        cur = up;
    }
}

std::expected<void, ScanError> ScanTree::rescan_subtree(NodeId id, Progress& progress) {
    if (!is_live(id) || !nodes_[id].is_dir()) return std::unexpected(ScanError::NotADirectory);
    // The scanned folder itself may be reached through a link; below it, a folder that is now
    // a link, or sits below one, is no folder of this tree any more (the walk never follows
    // links), so rescanning it must not list what the link points to.
    auto folder = open_on_disk(id);
    if (!folder) return std::unexpected(ScanError::NotADirectory);
    return rescan_subtree(id, progress, folder->folder);
}

std::expected<void, ScanError> ScanTree::rescan_subtree(NodeId id, Progress& progress,
                                                        const platform::DirHandle& folder) {
    const std::optional<std::string> path = path_of(id);
    if (!path || !nodes_[id].is_dir()) return std::unexpected(ScanError::NotADirectory);

    WalkEntry entry = walk_dir(platform::open_listing(folder), *path, name(id), progress);
    if (progress.stop.load()) return std::unexpected(ScanError::Cancelled);
    const WalkFolder& w = entry.root();

    const Node before = node(id);
    const Delta dsize = static_cast<Delta>(w.size) - static_cast<Delta>(before.size);
    const Delta dfiles = static_cast<Delta>(w.files) - static_cast<Delta>(before.files);
    const Delta ddirs = static_cast<Delta>(w.dirs) - static_cast<Delta>(before.dirs);

    for (NodeId child : children(id)) nodes_[child].set_flag(NodeFlags::kRemoved, true);
    // Names of linked files that left may hand their blocks to names elsewhere in the tree.
    for (NodeId child : children(id)) leave_links(child);

    const std::size_t adding = w.files + w.dirs;
    if (nodes_.capacity() < nodes_.size() + adding)
        nodes_.reserve(std::max(nodes_.size() + adding, nodes_.capacity() + nodes_.capacity() / 2));
    const auto first = static_cast<NodeId>(nodes_.size());
    Builder b(*this, entry, entry.names(), Builder::Names::Copy);
    b.replace_children(id, w);
    settle_new(first, b.links());

    std::uint64_t allocated = w.own_allocated;
    for (NodeId child : children(id)) allocated = saturating_add(allocated, nodes_[child].allocated);
    // Blocks handed to a name elsewhere were counted there already (leave_links), so the
    // folder's own change is what its ancestors take.
    const Delta dallocated = static_cast<Delta>(allocated) - static_cast<Delta>(before.allocated);

    PackedNode& n = nodes_[id];
    const bool was_error = n.error();
    n.size = w.size;
    n.allocated = allocated;
    FolderPart& f = folder_of(id);
    f.files = w.files;
    f.dirs = w.dirs;
    n.set_modified(w.modified);
    n.set_flag(NodeFlags::kError, w.error);

    add_to_ancestors(id, dsize, dfiles, ddirs, dallocated);
    if (n.error() != was_error) refresh_errors_upward(id);
    if (n.has_parent()) resort_upward(n.parent);
    return {};
}

void ScanTree::remove_subtree(NodeId id) {
    if (!is_live(id) || !nodes_[id].has_parent()) return;
    const Node n = node(id);
    nodes_[id].set_flag(NodeFlags::kRemoved, true);  // first, so a saturated ancestor's recount leaves it out
    add_to_ancestors(id, -static_cast<Delta>(n.size), -static_cast<Delta>(n.files),
                     -static_cast<Delta>(n.dirs + (n.is_dir() ? 1 : 0)), -static_cast<Delta>(n.allocated));
    FolderPart& p = folder_of(n.parent);
    auto first = child_ids_.begin() + p.child_begin;
    auto last = first + p.child_count;
    auto it = std::find(first, last, id);
    if (it != last) {
        std::move(it + 1, last, it);
        --p.child_count;
    }
    leave_links(id);
    if (n.error()) refresh_errors_upward(id);
    resort_upward(n.parent);
}

void ScanTree::set_node_name(NodeId id, std::string_view new_name) {
    NamePool::Writer writer(names_);
    nodes_[id].name = writer.add(new_name);
    if (nodes_[id].has_parent()) sort_children(nodes_[id].parent);
}

}  // namespace qd::scan
