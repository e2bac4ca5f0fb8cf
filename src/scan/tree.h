#pragma once
// The in-memory tree of one scan: a flat arena of nodes addressed by 32-bit ids (root 0, never
// reused), every folder's children kept in size order. Not thread-safe: whoever uses a tree
// holds the tree lock of the application state.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scan/name_pool.h"
#include "scan/walker.h"

namespace qd::scan {

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

__extension__ typedef __int128 Delta;  // wider than 64 bits: deltas range over ±(2^64 - 1)

struct Node {
    std::uint64_t size;
    std::uint64_t files;
    std::uint64_t dirs;
    std::int64_t modified;     // platform::kNoTime when absent
    NameRef name;
    NodeId parent;             // kNoNode for the root
    std::uint32_t child_begin; // children: ids [child_begin, child_begin + child_count) of the id list
    std::uint32_t child_count;
    std::uint8_t flags;

    static constexpr std::uint8_t kDir = 1, kError = 2, kRemoved = 4;
    bool is_dir() const { return flags & kDir; }
    bool error() const { return flags & kError; }
    bool removed() const { return flags & kRemoved; }
    bool has_parent() const { return parent != kNoNode; }
};
// Millions of nodes per scan: 56 bytes each, plus 4 for the id in the parent's child list and
// the name's bytes once. Rare extras (the on-disk bytes of a name that is not UTF-8) sit with
// the name, not in the node.
static_assert(sizeof(Node) == 56, "per-node byte budget");

// The snapshot of one item that crosses to the page.
struct NodeRecord {
    NodeId id;
    std::optional<NodeId> parent_id;
    std::string name;
    bool is_dir;
    std::uint64_t size, files, dirs;
    std::optional<std::int64_t> modified;
    bool error;
    bool has_children;
};

inline constexpr std::size_t kPageLimit = 1000;

struct ChildPage {
    std::vector<NodeRecord> items;
    std::uint64_t more_count = 0;
    std::uint64_t more_size = 0;
};

class ScanTree {
public:
    ScanTree() = default;
    ScanTree(ScanTree&&) noexcept = default;
    ScanTree& operator=(ScanTree&&) noexcept = default;

    const std::string& root_path() const { return root_path_; }
    // The scanned folder as the walk found it; actions check they still reach that folder.
    const platform::FileIdentity& root_identity() const { return root_identity_; }
    std::size_t arena_size() const { return nodes_.size(); }
    const Node& node(NodeId id) const { return nodes_[id]; }
    std::string_view name(NodeId id) const { return names_.view(nodes_[id].name); }
    std::span<const NodeId> children(NodeId id) const {
        const Node& n = nodes_[id];
        return {child_ids_.data() + n.child_begin, n.child_count};
    }

    // Appends the entry and its whole subtree (pre-order, children in size order) under
    // `parent`, or as the root when absent. Returns the new node's id.
    NodeId add_entry(WalkEntry&& entry, std::optional<NodeId> parent);

    bool is_live(NodeId id) const;
    std::optional<std::string> path_of(NodeId id) const;
    std::optional<NodeRecord> node_record(NodeId id) const;
    // A live item opened on disk as this tree shows it (platform::open_scanned_item): changed
    // when the path no longer leads there without a link, or the item is of another kind now.
    std::expected<platform::OpenItem, platform::ReachError> open_on_disk(NodeId id) const;

    // In-place changes; each keeps every other id valid and every total right.
    void sort_children(NodeId id);
    void resort_upward(NodeId id);
    void add_to_ancestors(NodeId id, Delta dsize, Delta dfiles, Delta ddirs);
    // Reaches the folder through open_on_disk; NotADirectory when that fails.
    std::expected<void, ScanError> rescan_subtree(NodeId id, Progress& progress);
    // The same, walking `folder`: the folder item as open_on_disk reached it.
    std::expected<void, ScanError> rescan_subtree(NodeId id, Progress& progress, const platform::DirHandle& folder);
    void remove_subtree(NodeId id);
    void set_node_name(NodeId id, std::string_view new_name);

    // The children of `id` in size order from the `offset`-th on: at most kPageLimit records, the
    // rest folded into a count and a byte total. An offset past the end gives an empty page.
    ChildPage children_page(NodeId id, std::size_t offset = 0) const;

    // Larger size first, then name by bytes.
    bool size_order(NodeId a, NodeId b) const;

private:
    friend ScanTree build_tree(std::string root_path, WalkEntry entry);
    class Builder;
    void refresh_errors_upward(NodeId id);

    std::string root_path_;
    platform::FileIdentity root_identity_;
    std::vector<Node> nodes_;
    std::vector<NodeId> child_ids_;
    NamePool names_;
};

ScanTree build_tree(std::string root_path, WalkEntry entry);

}  // namespace qd::scan
