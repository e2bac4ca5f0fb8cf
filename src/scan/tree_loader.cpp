#include "scan/tree_loader.h"

#include "platform/path.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace qd::scan {

TreeLoader::TreeLoader(std::string root_path, platform::FileIdentity root_identity) : names_(tree_.names_) {
    tree_.root_path_ = std::move(root_path);
    tree_.root_identity_ = root_identity;
}

void TreeLoader::reserve(std::size_t items) {
    tree_.nodes_.reserve(std::min<std::size_t>(items, kNoNode));
}

NodeId TreeLoader::push(const PackedNode& n) {
    if (tree_.nodes_.size() >= kNoNode) {
        overflow_ = true;
        return kNoNode;
    }
    const auto id = static_cast<NodeId>(tree_.nodes_.size());
    tree_.nodes_.push_back(n);
    return id;
}

// A name that could not come from a folder listing would lead a path built from it elsewhere
// (a saved file is outside input): empty, "." or "..", a separator or a NUL inside.
bool TreeLoader::bad_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > NameRef::kMaxLen) return true;
    return name.find('/') != std::string_view::npos || name.find(platform::path::separator()) != std::string_view::npos ||
           name.find('\0') != std::string_view::npos;
}

void TreeLoader::open_folder(std::string_view name, std::uint64_t own_allocated, bool error) {
    if (open_.empty() && rooted_) {
        stray_ = true;  // a second top
        return;
    }
    if (rooted_ ? bad_name(name) : name.size() > NameRef::kMaxLen) {
        bad_name_ = true;
        name = "-";  // stored for now; finish() refuses the tree
    }
    rooted_ = true;
    const NodeId parent = open_.empty() ? kNoNode : open_.back().id;
    const std::uint32_t row = tree_.new_folder();
    const std::uint8_t flags = NodeFlags::kDir | (error ? NodeFlags::kError : 0);
    const NodeId id =
        push(PackedNode{0, own_allocated, PackedNode::pack(platform::kNoTime, flags), names_.add(name), parent, row});
    if (id == kNoNode) return;
    open_.push_back({id, platform::kNoTime, error});
}

void TreeLoader::add_file(std::string_view name, std::uint64_t size, std::uint64_t allocated, std::int64_t modified,
                          const WalkLink* link) {
    if (open_.empty()) {
        stray_ = true;  // a file outside every folder
        return;
    }
    if (bad_name(name)) {
        bad_name_ = true;
        name = "-";  // stored for now; finish() refuses the tree
    }
    Open& up = open_.back();
    const std::uint8_t flags = link ? NodeFlags::kLinked : 0;
    const NodeId id = push(PackedNode{size, link ? 0 : allocated, PackedNode::pack(modified, flags), names_.add(name),
                                      up.id, kNoNode});
    if (id == kNoNode) return;
    if (link) links_.push_back({id, {link->volume, link->file}, link->allocated});
    PackedNode& folder = tree_.nodes_[up.id];
    folder.size = saturating_add(folder.size, size);
    tree_.folders_[folder.folder].files += 1;
    if (modified != platform::kNoTime && (up.newest == platform::kNoTime || modified > up.newest))
        up.newest = modified;
}

bool TreeLoader::close_folder() {
    if (open_.empty()) return false;
    const Open done = open_.back();
    open_.pop_back();
    PackedNode& n = tree_.nodes_[done.id];
    n.set_modified(done.newest);
    if (open_.empty()) return true;
    Open& up = open_.back();
    PackedNode& parent = tree_.nodes_[up.id];
    const FolderPart& f = tree_.folders_[n.folder];
    FolderPart& pf = tree_.folders_[parent.folder];
    parent.size = saturating_add(parent.size, n.size);
    pf.files += f.files;
    pf.dirs += f.dirs + 1;
    if (done.newest != platform::kNoTime && (up.newest == platform::kNoTime || done.newest > up.newest))
        up.newest = done.newest;
    // A folder that could not be read in full leaves every total above it short too.
    if (n.error() && !up.error) {
        up.error = true;
        parent.set_flag(NodeFlags::kError, true);
    }
    return true;
}

// Child lists from the parent links: each folder's children in id order.
void TreeLoader::link_children() {
    ScanTree& t = tree_;
    const std::size_t n = t.nodes_.size();
    for (FolderPart& f : t.folders_) f.child_count = 0;
    for (NodeId id = 1; id < n; ++id) t.folders_[t.nodes_[t.nodes_[id].parent].folder].child_count += 1;
    std::uint32_t begin = 0;
    for (FolderPart& f : t.folders_) {
        f.child_begin = begin;
        begin += f.child_count;
        f.child_count = 0;
    }
    t.child_ids_.resize(n ? n - 1 : 0);
    for (NodeId id = 1; id < n; ++id) {
        FolderPart& f = t.folders_[t.nodes_[t.nodes_[id].parent].folder];
        t.child_ids_[f.child_begin + f.child_count++] = id;
    }
}

// Gives every item its pre-order id with children in size order, and folders their rows in
// that order, as a fresh scan numbers them.
void TreeLoader::renumber() {
    ScanTree& t = tree_;
    const std::size_t n = t.nodes_.size();
    std::vector<NodeId> order;  // old ids in the new order
    order.reserve(n);
    std::vector<NodeId> stack{0};
    while (!stack.empty()) {
        const NodeId id = stack.back();
        stack.pop_back();
        order.push_back(id);
        const auto kids = t.children(id);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    std::vector<NodeId> new_id(n);
    for (NodeId k = 0; k < n; ++k) new_id[order[k]] = k;
    decltype(t.nodes_) nodes(n);
    std::vector<FolderPart> rows;
    rows.reserve(t.folders_.size());
    for (NodeId k = 0; k < n; ++k) {
        PackedNode p = t.nodes_[order[k]];
        if (p.parent != kNoNode) p.parent = new_id[p.parent];
        if (p.folder != kNoNode) {
            rows.push_back(t.folders_[p.folder]);
            p.folder = static_cast<std::uint32_t>(rows.size() - 1);
        }
        nodes[k] = p;
    }
    t.nodes_ = std::move(nodes);
    t.folders_ = std::move(rows);
    for (ScanTree::NewLink& l : links_) l.id = new_id[l.id];
    std::sort(links_.begin(), links_.end(),
              [](const ScanTree::NewLink& a, const ScanTree::NewLink& b) { return a.id < b.id; });
    link_children();
}

std::expected<ScanTree, std::string> TreeLoader::finish() {
    if (overflow_) return std::unexpected(std::string("it holds more items than one tree can (2^32)"));
    if (!rooted_) return std::unexpected(std::string("it holds no scanned folder"));
    if (stray_) return std::unexpected(std::string("it holds items outside its scanned folder"));
    if (!open_.empty()) return std::unexpected(std::string("it ends inside a folder"));
    if (bad_name_)
        return std::unexpected(std::string("an item's name is empty, . or .., or holds a path separator"));
    ScanTree& t = tree_;
    link_children();
    bool sorted = true;
    for (const FolderPart& f : t.folders_) {
        auto first = t.child_ids_.begin() + f.child_begin;
        auto last = first + f.child_count;
        const auto before = [&t](NodeId a, NodeId b) { return t.size_order(a, b); };
        if (!std::is_sorted(first, last, before)) {
            std::stable_sort(first, last, before);
            sorted = false;
        }
    }
    if (!sorted) renumber();
    std::exchange(open_, {});
    // Hard links and the space on disk, as after a walk: the first name of a file in the
    // tree's order counts it.
    t.settle_new(0, links_);
    return std::move(tree_);
}

}  // namespace qd::scan
