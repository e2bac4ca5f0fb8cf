/*
 * Builds and keeps the in-memory scan tree: a fresh tree comes from one walk, and later walks
 * append whole subtrees under an existing folder. After each append, hard-link groups decide which
 * name counts a shared file's blocks, folders sum their children's space on disk, and child lists
 * are sorted by the current measure. Other queries climb parent ids to tell whether an item is
 * live, to rebuild its path or open it on disk, and to fill the record sent to the page. The link
 * maps, the excluded side table and child_ids_ are shared by these methods.
 */
#include "platform/path.h"
#include "scan/tree.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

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
    // The entry's root plus every file and folder it reports. For example, 10 files and 2 folders
    // make 13 nodes; with capacity 1000 and size 990 the arena reserves max(1003, 1500) = 1500, so
    // growth stays geometric.
    const std::size_t adding = 1 + top.files + top.dirs;
    if (nodes_.capacity() < nodes_.size() + adding)
        nodes_.reserve(std::max(nodes_.size() + adding, nodes_.capacity() + nodes_.capacity() / 2));
    if (child_ids_.capacity() < child_ids_.size() + adding)
        child_ids_.reserve(
            std::max(child_ids_.size() + adding, child_ids_.capacity() + child_ids_.capacity() / 2));
    if (folders_.capacity() < folders_.size() + 1 + top.dirs)
        folders_.reserve(std::max(folders_.size() + 1 + top.dirs, folders_.capacity() + folders_.capacity() / 2));
    const auto first = static_cast<NodeId>(nodes_.size());
    // A fresh tree with no parent is built whole by FreshBuilder, and its root is always id 0.
    if (adopt && !parent) {
        FreshBuilder(*this, entry, nullptr).build();
        return 0;
    }
    // When adopting, names_ already holds the walk's pool, so the builder reads from it; otherwise
    // it copies names from the entry's own pool.
    Builder b(*this, entry, adopt ? names_ : entry.names(), adopt ? Builder::Names::Adopt : Builder::Names::Copy);
    const NodeId id = b.add(top, parent.value_or(kNoNode));
    settle_new(first, b.links());
    if (parent) {
        // Link the new subtree into its parent, in order.
        FolderPart& p = folder_of(*parent);
        // The parent's list cannot grow in place, because other lists may follow it, so it is
        // copied to the end of child_ids_ with the new id after it. The old range stays in the
        // store unused.
        const auto begin = static_cast<std::uint32_t>(child_ids_.size());
        for (std::uint32_t i = 0; i < p.child_count; ++i)
            child_ids_.push_back(child_ids_[p.child_begin + i]);
        child_ids_.push_back(id);
        FolderPart& pp = folder_of(*parent);
        pp.child_begin = begin;
        pp.child_count += 1;
        sort_children(*parent);
    }
    return id;
}

// Links are joined first, so names that another name counts already hold 0 before folders sum
// their space on disk.
void ScanTree::settle_new(NodeId first, std::vector<NewLink>& links) {
    join_links(links);
    sum_allocated_from(first);
    // The walk leaves children in size order; another measure sorts them again.
    if (measure_ != Measure::Size)
        for (NodeId id = first; id < nodes_.size(); ++id)
            if (nodes_[id].folder != kNoNode) sort_children(id);
}

void ScanTree::sum_allocated_from(NodeId first) {
    // Ids are walked downward. Children have higher ids than their folder, so each child is
    // complete before it is added to its parent. For example, file 8 (8192) adds to folder 7, then
    // 7 and file 6 (4096) add to folder 5, giving 12288. Parents older than `first` are left out.
    for (auto id = static_cast<NodeId>(nodes_.size()); id-- > first;) {
        const NodeId up = nodes_[id].parent;
        if (up != kNoNode && up >= first && up < id)
            nodes_[up].allocated = saturating_add(nodes_[up].allocated, nodes_[id].allocated);
    }
}

// Called in id order, so the first live name of a key becomes its owner. try_emplace maps an
// unseen key to the next group index, and a group whose owner is no longer live is taken over by
// the newcomer.
void ScanTree::join_links(std::vector<NewLink>& added) {
    for (const NewLink& l : added) {
        const auto [it, fresh] =
            link_groups_by_key_.try_emplace(l.key, static_cast<std::uint32_t>(link_groups_.size()));
        if (fresh) link_groups_.emplace_back().key = l.key;
        LinkGroup& g = link_groups_[it->second];
        g.members.push_back(l.id);
        link_group_of_.emplace(l.id, it->second);
        PackedNode& n = nodes_[l.id];
        const bool owns = g.owner == kNoNode || !is_live(g.owner);
        if (owns) {
            g.owner = l.id;
            g.allocated = l.allocated;
        }
        // A non-owner shows 0 on disk and is flagged, so its folders never count the shared blocks
        // twice.
        n.allocated = owns ? l.allocated : 0;
        n.set_flag(NodeFlags::kCountedElsewhere, !owns);
    }
}

// Depth-first over the subtree that left the tree. Only names that owned their group's blocks
// matter. Each such group drops its dead members and hands ownership to the first one left. If
// none is left, the group stays without an owner.
void ScanTree::leave_links(NodeId top) {
    if (link_group_of_.empty()) return;
    std::vector<NodeId> stack{top};
    while (!stack.empty()) {
        const NodeId cur = stack.back();
        stack.pop_back();
        for (const NodeId c : children(cur)) stack.push_back(c);
        if (!nodes_[cur].has(NodeFlags::kLinked)) continue;
        const auto found = link_group_of_.find(cur);
        if (found == link_group_of_.end()) continue;
        LinkGroup& g = link_groups_[found->second];
        if (g.owner != cur) continue;
        g.owner = kNoNode;
        // Names that left stay out of the list, so a folder of many links shrinks it as it goes.
        std::erase_if(g.members, [this](NodeId m) { return !is_live(m); });
        if (g.members.empty()) continue;
        const NodeId heir = g.members.front();
        g.owner = heir;
        PackedNode& h = nodes_[heir];
        h.allocated = g.allocated;
        h.set_flag(NodeFlags::kCountedElsewhere, false);
        // The heir's own value is set directly above, so only its ancestors take the delta here.
        // When the tree is ordered by space on disk, their order may change.
        add_to_ancestors(heir, 0, 0, 0, static_cast<Delta>(g.allocated));
        if (measure_ == Measure::Allocated) resort_upward(h.parent);
    }
}

void keep_task_pool() {
    // An arena of its own holds the pool; it never runs anything, and is never freed.
    static tbb::task_arena* const keeper = [] {
        auto* arena = new tbb::task_arena(1);
        arena->initialize();
        return arena;
    }();
    (void)keeper;
}

void ScanTree::set_measure(Measure m) {
    if (m == measure_) return;
    measure_ = m;
    keep_task_pool();
    // Each folder sorts its own range of child_ids_. The ranges never overlap, so tasks do not
    // write the same ids. The grain is 256 folders per task, and stable_sort keeps the existing
    // order among ties.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, folders_.size(), 256),
                      [this, m](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t f = r.begin(); f != r.end(); ++f) {
                              auto first = child_ids_.begin() + folders_[f].child_begin;
                              std::stable_sort(first, first + folders_[f].child_count,
                                               [this, m](NodeId a, NodeId b) { return order(a, b, m); });
                          }
                      });
}

ScanTree build_tree(std::string root_path, WalkEntry entry) {
    static const std::atomic<bool> never{false};
    // The flag is never set, so the build cannot be cancelled, and the result always holds a tree.
    return *build_tree(std::move(root_path), std::move(entry), never);
}

std::expected<ScanTree, ScanError> build_tree(std::string root_path, WalkEntry entry, const std::atomic<bool>& stop) {
    ScanTree tree;
    tree.root_path_ = std::move(root_path);
    tree.root_identity_ = entry.root_identity();
    // The names are taken before FreshBuilder runs, because it reads them from the tree. The
    // folder table is reserved for the root plus every folder the walk reports.
    tree.names_ = std::move(entry.names());
    tree.folders_.reserve(1 + entry.root().dirs);
    if (!ScanTree::FreshBuilder(tree, entry, &stop).build()) return std::unexpected(ScanError::Cancelled);
    return tree;
}

std::optional<WalkLink> ScanTree::link_of(NodeId id) const {
    if (id >= nodes_.size() || !nodes_[id].has(NodeFlags::kLinked)) return std::nullopt;
    const auto found = link_group_of_.find(id);
    if (found == link_group_of_.end()) return std::nullopt;
    const LinkGroup& g = link_groups_[found->second];
    // The space on disk is the group's, counted once, not this name's share, which may be 0.
    return WalkLink{g.key.volume, g.key.file, g.allocated};
}

bool ScanTree::is_live(NodeId id) const {
    if (id >= nodes_.size()) return false;
    // An item is live only if neither it nor any ancestor carries kRemoved. The climb stops at the
    // root or at a parent id outside the arena, so its cost is the item's depth.
    for (NodeId cur = id;;) {
        const PackedNode& n = nodes_[cur];
        if (n.has(NodeFlags::kRemoved)) return false;
        if (!n.has_parent() || n.parent >= nodes_.size()) return true;
        cur = n.parent;
    }
}

std::optional<std::string> ScanTree::path_of(NodeId id) const {
    if (!is_live(id)) return std::nullopt;
    // The root has no parent and is left out of the chain: root_path_ already stands for it.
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
    // A volume read directly is not where paths lead: mounted, it may be anywhere. Nor are the
    // items of a saved scan the ones at its paths now.
    if (!is_live(id) || unreachable()) return std::unexpected(platform::ReachError{true, {}});
    std::vector<std::string_view> names;
    for (NodeId cur = id; nodes_[cur].has_parent() && nodes_[cur].parent < nodes_.size(); cur = nodes_[cur].parent)
        names.push_back(names_.on_disk_view(nodes_[cur].name));
    std::reverse(names.begin(), names.end());
    const auto kind = nodes_[id].folder != kNoNode ? fs::EntryKind::Folder : fs::EntryKind::File;
    return platform::open_scanned_item(root_path_, root_identity_, names, kind);
}

std::optional<NodeRecord> ScanTree::node_record(NodeId id) const {
    if (!is_live(id)) return std::nullopt;
    const Node n = node(id);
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
    r.allocated = n.allocated;
    r.counted_elsewhere = n.counted_elsewhere();
    // Volume, saved-scan and exclusion totals appear only on the root's record.
    if (id == 0 && volume_ && volume_->whole) r.system_bytes = volume_->system_bytes;
    if (id == 0 && saved_at_) r.saved_at = *saved_at_;
    if (n.excluded()) {
        r.excluded = true;
        r.excluded_size = excluded_size(id);
    }
    if (id == 0 && rules_) {
        const ExcludedTotals t = excluded_totals();
        r.excluded_items = t.items;
        r.excluded_bytes = t.bytes;
        r.exclude_patterns = rules_->rules.count();
    }
    return r;
}

std::optional<std::uint64_t> ScanTree::excluded_size(NodeId id) const {
    const auto it = excluded_.find(id);
    // A file whose listing gave no length yields no size, and so does an id that is not in the
    // table.
    if (it == excluded_.end() || it->second == WalkFile::kNoListedSize) return std::nullopt;
    return it->second;
}

ScanTree::ExcludedTotals ScanTree::excluded_totals() const {
    ExcludedTotals t;
    for (const auto& [id, listed] : excluded_) {
        // An entry is skipped when its id has since gone to an item without kExcluded, or when
        // that item has left the tree.
        if (id >= nodes_.size() || !nodes_[id].has(NodeFlags::kExcluded) || !is_live(id)) continue;
        ++t.items;
        if (listed != WalkFile::kNoListedSize) t.bytes = saturating_add(t.bytes, listed);
    }
    return t;
}


}  // namespace qd::scan
