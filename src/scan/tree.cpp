#include "platform/path.h"
#include "scan/tree.h"

#include <algorithm>

#include "platform/fs.h"
#include "scan/tree_builder.h"

namespace qd::scan {

namespace fs = qd::platform;

NodeId ScanTree::add_entry(WalkEntry&& entry, std::optional<NodeId> parent) {
    const WalkFolder& top = entry.root();
    // A fresh tree takes the walk's names as they are; later additions copy theirs.
    const bool adopt = nodes_.empty();
    if (adopt) names_ = std::move(entry.names());
    const std::size_t adding = 1 + top.files + top.dirs;
    if (nodes_.capacity() < nodes_.size() + adding)
        nodes_.reserve(std::max(nodes_.size() + adding, nodes_.capacity() + nodes_.capacity() / 2));
    if (child_ids_.capacity() < child_ids_.size() + adding)
        child_ids_.reserve(
            std::max(child_ids_.size() + adding, child_ids_.capacity() + child_ids_.capacity() / 2));
    Builder b(*this, adopt ? names_ : entry.names(), adopt ? Builder::Names::Adopt : Builder::Names::Copy);
    const NodeId id = b.add(top, parent.value_or(kNoNode));
    if (parent) {
        // Link the new subtree into its parent, in size order.
        Node& p = nodes_[*parent];
        const auto begin = static_cast<std::uint32_t>(child_ids_.size());
        for (std::uint32_t i = 0; i < p.child_count; ++i)
            child_ids_.push_back(child_ids_[p.child_begin + i]);
        child_ids_.push_back(id);
        Node& pp = nodes_[*parent];
        pp.child_begin = begin;
        pp.child_count += 1;
        sort_children(*parent);
    }
    return id;
}

ScanTree build_tree(std::string root_path, WalkEntry entry) {
    ScanTree tree;
    tree.root_path_ = std::move(root_path);
    tree.root_identity_ = entry.root_identity();
    tree.add_entry(std::move(entry), std::nullopt);
    return tree;
}

bool ScanTree::is_live(NodeId id) const {
    if (id >= nodes_.size()) return false;
    for (NodeId cur = id;;) {
        const Node& n = nodes_[cur];
        if (n.removed()) return false;
        if (!n.has_parent() || n.parent >= nodes_.size()) return true;
        cur = n.parent;
    }
}

std::optional<std::string> ScanTree::path_of(NodeId id) const {
    if (!is_live(id)) return std::nullopt;
    std::vector<NodeId> chain;
    for (NodeId cur = id; nodes_[cur].has_parent() && nodes_[cur].parent < nodes_.size();
         cur = nodes_[cur].parent)
        chain.push_back(cur);
    std::string path = root_path_;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // The on-disk bytes, which differ from the shown name when that is not valid UTF-8.
        platform::path::append(path, names_.on_disk_view(nodes_[*it].name));
    }
    return path;
}

std::expected<platform::OpenItem, platform::ReachError> ScanTree::open_on_disk(NodeId id) const {
    if (!is_live(id)) return std::unexpected(platform::ReachError{true, {}});
    std::vector<std::string_view> names;
    for (NodeId cur = id; nodes_[cur].has_parent() && nodes_[cur].parent < nodes_.size(); cur = nodes_[cur].parent)
        names.push_back(names_.on_disk_view(nodes_[cur].name));
    std::reverse(names.begin(), names.end());
    const auto kind = nodes_[id].is_dir() ? fs::EntryKind::Folder : fs::EntryKind::File;
    return platform::open_scanned_item(root_path_, root_identity_, names, kind);
}

std::optional<NodeRecord> ScanTree::node_record(NodeId id) const {
    if (!is_live(id)) return std::nullopt;
    const Node& n = nodes_[id];
    NodeRecord r;
    r.id = id;
    if (n.has_parent()) r.parent_id = n.parent;
    r.name = std::string(name(id));
    r.is_dir = n.is_dir();
    r.size = n.size;
    r.files = n.files;
    r.dirs = n.dirs;
    if (n.modified != fs::kNoTime) r.modified = n.modified;
    r.error = n.error();
    r.has_children = n.child_count > 0;
    return r;
}

bool ScanTree::size_order(NodeId a, NodeId b) const {
    const Node& x = nodes_[a];
    const Node& y = nodes_[b];
    return by_size_then_name(x.size, names_.view(x.name), y.size, names_.view(y.name));
}

}  // namespace qd::scan
