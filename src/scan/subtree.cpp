// In-place changes after a scan: rescans, removals and renames. Each touches only the changed
// subtree and the path to the root; totals move by deltas, never by a recount.

#include <algorithm>
#include <unordered_map>

#include "platform/fs.h"
#include "scan/tree.h"
#include "scan/tree_builder.h"

namespace qd::scan {

void ScanTree::sort_children(NodeId id) {
    if (nodes_[id].folder == kNoNode) return;
    const FolderPart& n = folder_of(id);
    auto first = child_ids_.begin() + n.child_begin;
    const auto by_order = [this](NodeId a, NodeId b) { return size_order(a, b); };
    if (std::is_sorted(first, first + n.child_count, by_order)) return;
    std::stable_sort(first, first + n.child_count, by_order);
    note_reordered(id);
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
        if (dsize != 0 || dfiles != 0 || ddirs != 0 || dallocated != 0) note_changed(cur);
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
        note_changed(up);
        cur = up;
    }
}

std::expected<void, ScanError> ScanTree::rescan_subtree(NodeId id, Progress& progress, TreeDelta* delta) {
    if (!is_live(id) || !nodes_[id].is_dir()) return std::unexpected(ScanError::NotADirectory);
    // The scanned folder itself may be reached through a link; below it, a folder that is now
    // a link, or sits below one, is no folder of this tree any more (the walk never follows
    // links), so rescanning it must not list what the link points to.
    auto folder = open_on_disk(id);
    if (!folder) return std::unexpected(ScanError::NotADirectory);
    return rescan_subtree(id, progress, folder->folder, delta);
}

// Records what one change of the tree touched, for the length of the outermost change (a change
// made inside another, like a removal inside a rescan, records into the same delta), then puts
// the record in its final form: each id once, only live ones, and folders with more changed
// children than a page gets listed as paged instead.
class ScanTree::DeltaScope {
public:
    DeltaScope(ScanTree& t, TreeDelta* d) : t_(t), own_(d != nullptr && t.delta_ == nullptr) {
        if (own_) t_.delta_ = d;
    }
    DeltaScope(const DeltaScope&) = delete;
    DeltaScope& operator=(const DeltaScope&) = delete;
    ~DeltaScope() {
        if (!own_) return;
        TreeDelta& d = *t_.delta_;
        t_.delta_ = nullptr;
        const auto tidy = [this](std::vector<NodeId>& ids) {
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            std::erase_if(ids, [this](NodeId id) { return !t_.is_live(id); });
        };
        tidy(d.changed);
        tidy(d.reordered);
        std::sort(d.removed.begin(), d.removed.end());
        d.removed.erase(std::unique(d.removed.begin(), d.removed.end()), d.removed.end());
        std::unordered_map<NodeId, std::size_t> per_parent;
        for (NodeId id : d.changed)
            if (t_.nodes_[id].has_parent()) ++per_parent[t_.nodes_[id].parent];
        for (const auto& [parent, count] : per_parent)
            if (count > kPageLimit) d.paged.push_back(parent);
        if (!d.paged.empty()) {
            std::sort(d.paged.begin(), d.paged.end());
            std::erase_if(d.changed, [&](NodeId id) {
                return t_.nodes_[id].has_parent() &&
                       std::binary_search(d.paged.begin(), d.paged.end(), t_.nodes_[id].parent);
            });
        }
    }

private:
    ScanTree& t_;
    bool own_;
};

NodeId ScanTree::place(const PackedNode& n) {
    if (!free_ids_.empty()) {
        const NodeId id = free_ids_.back();
        free_ids_.pop_back();
        nodes_[id] = n;
        return id;
    }
    if (nodes_.size() == nodes_.capacity()) nodes_.reserve(nodes_.capacity() + nodes_.capacity() / 2 + 16);
    nodes_.push_back(n);
    return static_cast<NodeId>(nodes_.size() - 1);
}

std::uint32_t ScanTree::place_folder() {
    if (!free_folders_.empty()) {
        const std::uint32_t f = free_folders_.back();
        free_folders_.pop_back();
        folders_[f] = FolderPart{0, 0, 0, 0};
        return f;
    }
    return new_folder();
}

void ScanTree::give_back(NodeId top) {
    std::vector<NodeId> stack{top};
    while (!stack.empty()) {
        const NodeId cur = stack.back();
        stack.pop_back();
        for (const NodeId c : children(cur)) stack.push_back(c);
        PackedNode& n = nodes_[cur];
        // Every node is flagged, not only the top: once the top's id serves another item, the
        // ids below it must not look live through it.
        n.set_flag(NodeFlags::kRemoved, true);
        if (n.has(NodeFlags::kLinked)) {
            if (const auto found = link_group_of_.find(cur); found != link_group_of_.end()) {
                LinkGroup& g = link_groups_[found->second];
                std::erase(g.members, cur);
                if (g.owner == cur) g.owner = kNoNode;
                link_group_of_.erase(found);
            }
        }
        if (n.folder != kNoNode) {
            folders_[n.folder].child_count = 0;
            free_folders_.push_back(n.folder);
            n.folder = kNoNode;
        }
        free_ids_.push_back(cur);
    }
}

void ScanTree::compact_child_lists() {
    const std::size_t live = nodes_.size() - free_ids_.size();
    if (child_ids_.size() < 2 * live + 4096) return;
    std::vector<NodeId> packed;
    packed.reserve(live);
    std::vector<bool> spare(folders_.size(), false);
    for (std::uint32_t f : free_folders_) spare[f] = true;
    for (std::size_t f = 0; f < folders_.size(); ++f) {
        FolderPart& part = folders_[f];
        if (spare[f]) {
            part.child_begin = 0;
            continue;
        }
        const auto begin = static_cast<std::uint32_t>(packed.size());
        packed.insert(packed.end(), child_ids_.begin() + part.child_begin,
                      child_ids_.begin() + part.child_begin + part.child_count);
        part.child_begin = begin;
    }
    child_ids_ = std::move(packed);
}

// Brings a stored subtree in line with a new walk of it, matching each folder's new children
// to its old ones by name. Iterative, so depth costs heap, not stack.
class ScanTree::Merger {
public:
    Merger(ScanTree& t, const WalkEntry& e) : t_(t), entry_(e), writer_(t.names_) {}

    // Makes `id`'s subtree what `w` says; totals of `id` itself and above are left to the caller.
    void merge(NodeId id, const WalkFolder& w) {
        stack_.push_back({id, &w, false});
        while (!stack_.empty()) {
            const Frame f = stack_.back();
            stack_.pop_back();
            expand(f);
        }
        // Names that left may hand their blocks to names elsewhere (never to another that
        // leaves, so all are flagged first); new names then join.
        for (NodeId top : gone_) t_.nodes_[top].set_flag(NodeFlags::kRemoved, true);
        for (NodeId top : gone_) t_.leave_links(top);
        t_.join_links(links_);
        // Folders sum their children's space on disk, children first.
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
            std::uint64_t sum = it->second;
            for (NodeId c : t_.children(it->first)) sum = saturating_add(sum, t_.nodes_[c].allocated);
            t_.nodes_[it->first].allocated = sum;
        }
        if (t_.measure_ != Measure::Size)
            for (const auto& [folder, own] : folders_) t_.sort_children(folder);
        for (NodeId top : gone_) t_.give_back(top);
        // What a page may show of the items kept: their records, compared with before.
        for (const auto& [kept, before] : kept_)
            if (differs(kept, before)) t_.note_changed(kept);
    }

    const std::vector<NodeId>& gone() const { return gone_; }

private:
    struct Frame {
        NodeId id;
        const WalkFolder* w;
        bool fresh;  // the node was just made: it has no old children to match
    };
    struct Before {
        std::uint64_t size, allocated, stamp, files, dirs;
        std::uint32_t child_count;
    };

    Before snapshot(NodeId id) const {
        const Node n = t_.node(id);
        return {n.size, n.allocated, t_.nodes_[id].stamp, n.files, n.dirs, n.child_count};
    }
    bool differs(NodeId id, const Before& b) const {
        const Before a = snapshot(id);
        return a.size != b.size || a.allocated != b.allocated || a.stamp != b.stamp || a.files != b.files ||
               a.dirs != b.dirs || (a.child_count == 0) != (b.child_count == 0);
    }

    NodeId make(const WalkChild& c, NodeId parent) {
        if (const WalkFolder* w = c.folder) {
            const std::uint8_t flags = folder_flags(*w);
            const std::uint32_t folder = t_.place_folder();
            t_.folders_[folder].files = w->files;
            t_.folders_[folder].dirs = w->dirs;
            const NodeId id = t_.place(PackedNode{w->size, 0, PackedNode::pack(w->modified, flags),
                                                  writer_.copy(entry_.names(), w->name), parent, folder});
            if (w->excluded) t_.note_excluded(id, WalkFile::kNoListedSize);
            stack_.push_back({id, w, true});
            return id;
        }
        const WalkFile* f = c.file;
        std::uint64_t allocated = f->allocated;
        std::uint8_t flags = 0;
        if (f->linked()) {
            allocated = 0;
            flags = NodeFlags::kLinked;
        } else if (f->excluded()) {
            allocated = 0;
            flags = NodeFlags::kExcluded;
        }
        const NodeId id = t_.place(PackedNode{f->size, allocated, PackedNode::pack(f->modified, flags),
                                              writer_.copy(entry_.names(), f->name), parent, kNoNode});
        if (f->linked()) {
            const WalkLink& l = entry_.link(*f);
            links_.push_back({id, {l.volume, l.file}, l.allocated});
        } else if (f->excluded()) {
            t_.note_excluded(id, f->listed_size());
        }
        return id;
    }

    void expand(const Frame& f) {
        const WalkFolder& w = *f.w;
        folders_.emplace_back(f.id, w.own_allocated);
        // The walk leaves files and subfolders each in size order; merged, they are the
        // folder's children in size order (files first where both keys tie).
        kids_.clear();
        const NamePool& src = entry_.names();
        std::uint32_t i = 0, j = 0;
        while (i < w.nfiles || j < w.nsubs) {
            const bool take_sub =
                i == w.nfiles || (j < w.nsubs && (w.sub_list[j]->size != w.file_list[i].size
                                                      ? w.sub_list[j]->size > w.file_list[i].size
                                                      : src.view(w.sub_list[j]->name) < src.view(w.file_list[i].name)));
            if (take_sub)
                kids_.push_back({nullptr, w.sub_list[j++]});
            else
                kids_.push_back({&w.file_list[i++], nullptr});
        }

        old_.clear();
        if (!f.fresh) {
            const auto c = t_.children(f.id);
            old_.assign(c.begin(), c.end());
        }
        // A sorted list rather than a hash map: one block reused from folder to folder, where a
        // map's node per child would churn the allocator on every rescan.
        by_name_.clear();
        for (std::size_t k = 0; k < old_.size(); ++k)
            by_name_.emplace_back(t_.names_.on_disk_view(t_.nodes_[old_[k]].name), static_cast<std::uint32_t>(k));
        std::sort(by_name_.begin(), by_name_.end());
        used_.assign(old_.size(), false);

        ids_.clear();
        for (const WalkChild& c : kids_) {
            const NameRef name = c.folder ? c.folder->name : c.file->name;
            NodeId got = kNoNode;
            const std::string_view disk_name = src.on_disk_view(name);
            const auto m = std::lower_bound(by_name_.begin(), by_name_.end(), disk_name,
                                            [](const auto& e, std::string_view v) { return e.first < v; });
            if (m != by_name_.end() && m->first == disk_name && !used_[m->second]) {
                const NodeId old = old_[m->second];
                PackedNode& n = t_.nodes_[old];
                // An item that has come to be left out, or back in, is placed anew.
                const bool left_out = c.folder ? c.folder->excluded : c.file->excluded();
                const bool same_kind = n.has(NodeFlags::kExcluded) == left_out &&
                                       (c.folder ? n.folder != kNoNode
                                                 : n.folder == kNoNode && !n.has(NodeFlags::kLinked) &&
                                                       !c.file->linked());
                if (same_kind) {
                    used_[m->second] = true;
                    got = old;
                    kept_.emplace_back(old, snapshot(old));
                    if (left_out) {
                        if (c.file) t_.note_excluded(old, c.file->listed_size());
                    } else if (const WalkFolder* sub = c.folder) {
                        n.size = sub->size;
                        n.stamp = PackedNode::pack(sub->modified, NodeFlags::kDir | (sub->error ? NodeFlags::kError : 0));
                        FolderPart& part = t_.folder_of(old);
                        part.files = sub->files;
                        part.dirs = sub->dirs;
                        stack_.push_back({old, sub, false});
                    } else {
                        n.size = c.file->size;
                        n.allocated = c.file->allocated;
                        n.stamp = PackedNode::pack(c.file->modified, 0);
                    }
                }
            }
            if (got == kNoNode) {
                got = make(c, f.id);
                if (!f.fresh) t_.note_changed(got);
            }
            ids_.push_back(got);
        }
        for (std::size_t k = 0; k < old_.size(); ++k)
            if (!used_[k]) {
                gone_.push_back(old_[k]);
                if (t_.delta_) t_.delta_->removed.push_back(old_[k]);
            }

        // The child list: in its old place when it fits, else at the end of the list store.
        FolderPart& part = t_.folder_of(f.id);
        const bool same = !f.fresh && ids_.size() == old_.size() && std::equal(ids_.begin(), ids_.end(), old_.begin());
        if (!same) {
            if (f.fresh || ids_.size() > part.child_count) {
                part.child_begin = static_cast<std::uint32_t>(t_.child_ids_.size());
                t_.child_ids_.insert(t_.child_ids_.end(), ids_.begin(), ids_.end());
            } else {
                std::copy(ids_.begin(), ids_.end(), t_.child_ids_.begin() + part.child_begin);
            }
            part.child_count = static_cast<std::uint32_t>(ids_.size());
            if (!f.fresh) t_.note_reordered(f.id);
        }
    }

    ScanTree& t_;
    const WalkEntry& entry_;
    NamePool::Writer writer_;
    std::vector<Frame> stack_;
    std::vector<NewLink> links_;
    std::vector<std::pair<NodeId, std::uint64_t>> folders_;  // in pre-order, with their own listing's space
    std::vector<std::pair<NodeId, Before>> kept_;
    std::vector<NodeId> gone_;
    // Scratch of one folder at a time.
    std::vector<WalkChild> kids_;
    std::vector<NodeId> old_, ids_;
    std::vector<bool> used_;
    std::vector<std::pair<std::string_view, std::uint32_t>> by_name_;
};

std::expected<void, ScanError> ScanTree::rescan_subtree(NodeId id, Progress& progress,
                                                        const platform::DirHandle& folder, TreeDelta* delta) {
    const std::optional<std::string> path = path_of(id);
    // A folder left out stays out: the options that left it out still hold.
    if (!path || !nodes_[id].is_dir() || nodes_[id].has(NodeFlags::kExcluded))
        return std::unexpected(ScanError::NotADirectory);

    // The same options as the scan, matched from where the folder lies below the scanned one.
    std::string below;
    if (rules_) {
        std::vector<std::string_view> names;
        for (NodeId cur = id; nodes_[cur].has_parent(); cur = nodes_[cur].parent)
            names.push_back(names_.on_disk_view(nodes_[cur].name));
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!below.empty()) below += '/';
            below += *it;
        }
    }
    WalkEntry entry =
        walk_dir(platform::open_listing(folder), *path, name(id), progress, WalkScope{rules_.get(), below});
    if (progress.stop.load()) return std::unexpected(ScanError::Cancelled);
    const WalkFolder& w = entry.root();

    DeltaScope scope(*this, delta);
    const Node before = node(id);
    const Delta dsize = static_cast<Delta>(w.size) - static_cast<Delta>(before.size);
    const Delta dfiles = static_cast<Delta>(w.files) - static_cast<Delta>(before.files);
    const Delta ddirs = static_cast<Delta>(w.dirs) - static_cast<Delta>(before.dirs);
    const bool was_error = nodes_[id].error();

    {
        PackedNode& n = nodes_[id];
        n.size = w.size;
        n.set_modified(w.modified);
        n.set_flag(NodeFlags::kError, w.error);
        FolderPart& f = folder_of(id);
        f.files = w.files;
        f.dirs = w.dirs;
    }
    Merger merger(*this, entry);
    merger.merge(id, w);
    // Blocks handed to a name elsewhere were counted there already (leave_links), so the
    // folder's own change is what its ancestors take.
    const Delta dallocated = static_cast<Delta>(nodes_[id].allocated) - static_cast<Delta>(before.allocated);

    const Node after = node(id);
    if (after.size != before.size || after.allocated != before.allocated || after.files != before.files ||
        after.dirs != before.dirs || after.modified != before.modified || after.flags != before.flags ||
        after.child_count != before.child_count)
        note_changed(id);
    add_to_ancestors(id, dsize, dfiles, ddirs, dallocated);
    if (nodes_[id].error() != was_error) refresh_errors_upward(id);
    if (nodes_[id].has_parent()) resort_upward(nodes_[id].parent);
    compact_child_lists();
    return {};
}

void ScanTree::remove_subtree(NodeId id, TreeDelta* delta) {
    if (!is_live(id) || !nodes_[id].has_parent()) return;
    DeltaScope scope(*this, delta);
    const Node n = node(id);
    nodes_[id].set_flag(NodeFlags::kRemoved, true);  // first, so a saturated ancestor's recount leaves it out
    add_to_ancestors(id, -static_cast<Delta>(n.size), -static_cast<Delta>(n.files),
                     -static_cast<Delta>(n.dirs + (n.is_dir() && !n.excluded() ? 1 : 0)),
                     -static_cast<Delta>(n.allocated));
    FolderPart& p = folder_of(n.parent);
    auto first = child_ids_.begin() + p.child_begin;
    auto last = first + p.child_count;
    auto it = std::find(first, last, id);
    if (it != last) {
        std::move(it + 1, last, it);
        --p.child_count;
    }
    if (delta_) delta_->removed.push_back(id);
    note_reordered(n.parent);
    leave_links(id);
    if (n.error()) refresh_errors_upward(id);
    resort_upward(n.parent);
    give_back(id);
    compact_child_lists();
}

void ScanTree::set_node_name(NodeId id, std::string_view new_name, TreeDelta* delta) {
    DeltaScope scope(*this, delta);
    NamePool::Writer writer(names_);
    nodes_[id].name = writer.add(new_name);
    note_changed(id);
    if (nodes_[id].has_parent()) sort_children(nodes_[id].parent);
}

}  // namespace qd::scan
