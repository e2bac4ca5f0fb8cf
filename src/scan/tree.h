#pragma once
// The in-memory tree of one scan: a flat arena of nodes addressed by 32-bit ids (root 0, never
// reused), every folder's children kept in size order. Not thread-safe: whoever uses a tree
// holds the tree lock of the application state, alone to change it; its const members may be
// read from several threads that share the lock.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "scan/name_pool.h"
#include "scan/walker.h"

namespace qd::scan {

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

__extension__ typedef __int128 Delta;  // wider than 64 bits: deltas range over ±(2^64 - 1)

// Leaves new elements of trivially copyable types unwritten, so an arena sized at once takes
// memory only as it is filled. Default member initializers are skipped too (a node's name would
// otherwise be zeroed in every page at once): such elements must be written before being read.
template <class T>
struct NoInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = NoInitAllocator<U>;
    };
    NoInitAllocator() = default;
    template <class U>
    NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        // Aggregates and scalars of such types begin to live in the allocated storage as it is.
        if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>))
            ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

// Flags of a node.
struct NodeFlags {
    static constexpr std::uint8_t kDir = 1, kError = 2, kRemoved = 4;
    // One of several names of one file (its link count is above one).
    static constexpr std::uint8_t kLinked = 8;
    // ...whose blocks another name in this tree already counts: On disk shows 0 here.
    static constexpr std::uint8_t kCountedElsewhere = 16;
    // Left out by the scan's options: listed with its name, never walked, counted nowhere (a
    // file of them has files 0 and size 0; its listed length is in the tree's side table).
    static constexpr std::uint8_t kExcluded = 32;
};

// What the measure of the tree's order is: the files' lengths, or the space they take on disk.
enum class Measure : std::uint8_t { Size, Allocated };

// One item as stored. Files are nine in ten items, so what only folders have (their counts and
// child list) sits in a folder table beside the arena; the modified time shares a word with
// the flags (milliseconds fit 56 bits for a million years either side of 1970).
struct PackedNode {
    std::uint64_t size;
    std::uint64_t allocated;
    std::uint64_t stamp;  // modified << 8 | flags
    NameRef name;
    NodeId parent;        // kNoNode for the root
    std::uint32_t folder; // folders: their row in the folder table; files: kNoNode

    static constexpr std::int64_t kTimeMax = (std::int64_t{1} << 55) - 1;
    static constexpr std::int64_t kTimeNone = -(std::int64_t{1} << 55);
    static std::uint64_t pack(std::int64_t modified, std::uint8_t flags) {
        const std::int64_t t = modified == platform::kNoTime ? kTimeNone
                                                             : std::clamp(modified, kTimeNone + 1, kTimeMax);
        return (static_cast<std::uint64_t>(t) << 8) | flags;
    }
    std::int64_t modified() const {
        const auto t = static_cast<std::int64_t>(stamp) >> 8;  // arithmetic: keeps the sign
        return t == kTimeNone ? platform::kNoTime : t;
    }
    std::uint8_t flags() const { return static_cast<std::uint8_t>(stamp); }
    void set_modified(std::int64_t m) { stamp = pack(m, flags()); }
    void set_flag(std::uint8_t f, bool on) {
        stamp = on ? (stamp | f) : (stamp & ~std::uint64_t{f});
    }
    bool has(std::uint8_t f) const { return stamp & f; }
    bool is_dir() const { return has(NodeFlags::kDir); }
    bool error() const { return has(NodeFlags::kError); }
    bool removed() const { return has(NodeFlags::kRemoved); }
    bool has_parent() const { return parent != kNoNode; }
};
// The node's budget: 40 bytes for every item (was 56 before the space on disk came in), plus
// 24 for a folder's row, 4 for its id in its parent's child list and its name's bytes once. A
// scan peaks while the walk's records and the tree live side by side; the builder fills the
// arena in the walk's order and gives the walk's blocks back as it reads them, which keeps that
// peak within 80 bytes an item on the benchmark's realistic shape (bench/memory.sh).
static_assert(sizeof(PackedNode) == 40, "per-node byte budget");

struct FolderPart {
    std::uint64_t files;
    std::uint64_t dirs;
    std::uint32_t child_begin;  // children: ids [child_begin, child_begin + child_count) of the id list
    std::uint32_t child_count;
};

// A node as read: every member, whatever its kind (a file has files 1, dirs 0, no children).
struct Node {
    std::uint64_t size;
    std::uint64_t allocated;
    std::uint64_t files;
    std::uint64_t dirs;
    std::int64_t modified;     // platform::kNoTime when absent
    NameRef name;
    NodeId parent;             // kNoNode for the root
    std::uint32_t child_begin;
    std::uint32_t child_count;
    std::uint8_t flags;

    static constexpr std::uint8_t kDir = NodeFlags::kDir, kError = NodeFlags::kError,
                                  kRemoved = NodeFlags::kRemoved;
    bool is_dir() const { return flags & kDir; }
    bool error() const { return flags & kError; }
    bool removed() const { return flags & kRemoved; }
    bool has_parent() const { return parent != kNoNode; }
    // Another name of this file elsewhere in the tree counts its blocks.
    bool counted_elsewhere() const { return flags & NodeFlags::kCountedElsewhere; }
    bool excluded() const { return flags & NodeFlags::kExcluded; }
    std::uint64_t measure(Measure m) const { return m == Measure::Size ? size : allocated; }
};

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
    std::uint64_t allocated;
    bool counted_elsewhere;
    // The root of a tree read from a volume's file table: the space of the volume's own files.
    std::optional<std::uint64_t> system_bytes;
    // Left out by the scan's options, with the length the listing gave for a file, if it did.
    bool excluded = false;
    std::optional<std::uint64_t> excluded_size;
    // The root: what the options left out, as items and the bytes of those whose length is known.
    std::optional<std::uint64_t> excluded_items, excluded_bytes;
    std::optional<std::uint64_t> exclude_patterns;  // the root: patterns in force
    // What the system keeps this item for and how it goes away (items at a volume's root).
    std::optional<std::string> note;
    // The root of a tree read back from a saved scan: when that scan was made (ms since 1970 UTC).
    std::optional<std::int64_t> saved_at;
};

inline constexpr std::size_t kPageLimit = 1000;

// What one change of a stored tree touched, so whoever shows the tree can follow it without
// reading it again. Ids only: the records are read from the tree right after the change.
struct TreeDelta {
    std::vector<NodeId> changed;    // live items whose record changed (ancestors' totals too), and
                                    // new items whose parent is not new
    std::vector<NodeId> removed;    // tops of the subtrees that left the tree
    std::vector<NodeId> reordered;  // folders whose children changed order or membership
    std::vector<NodeId> paged;      // folders with more changed children than one page: their
                                    // first page stands in for those children, left out of `changed`
    bool empty() const { return changed.empty() && removed.empty() && reordered.empty() && paged.empty(); }
};

struct ChildPage {
    std::vector<NodeRecord> items;
    std::uint64_t more_count = 0;
    std::uint64_t more_size = 0;
    std::uint64_t more_allocated = 0;
    // The first page of a volume root's children: the space no folder holds, shown after them.
    struct Space {
        std::uint64_t free = 0;      // the volume's free bytes
        std::uint64_t unknown = 0;   // used space the scan did not find
        std::uint64_t reserved = 0;  // of it, what the file system keeps back for the system
    };
    std::optional<Space> space;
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
    // A tree read from a volume's file table rather than walked; the volume's own files take
    // `system_bytes` beside it. Read from an image or an unmounted device, its items cannot be
    // reached on disk through paths; read from under a mounted volume's root (`mounted`), they
    // are where the tree shows them, as after a walk.
    struct VolumeSource {
        std::uint64_t system_bytes = 0;
        bool mounted = false;
        bool whole = true;  // of the volume's root folder (system_bytes is then reported)
    };
    const std::optional<VolumeSource>& volume_source() const { return volume_; }
    void set_volume_source(VolumeSource v) { volume_ = v; }
    // The options the tree was scanned with; its rescans leave out the same. Null: none.
    const std::shared_ptr<const WalkRules>& rules() const { return rules_; }
    void set_rules(std::shared_ptr<const WalkRules> r) { rules_ = std::move(r); }
    // The live items left out by the options, and the bytes of those whose length is known.
    struct ExcludedTotals {
        std::uint64_t items = 0, bytes = 0;
    };
    ExcludedTotals excluded_totals() const;
    // An item left out (kExcluded), with its listed length when known.
    void note_excluded(NodeId id, std::uint64_t listed_size) { excluded_[id] = listed_size; }
    std::optional<std::uint64_t> excluded_size(NodeId id) const;
    // A tree read back from a saved scan: a view of the past, whose items are not the ones on
    // disk now (whatever the disk holds at their paths). When it was scanned, in ms since 1970
    // UTC (platform::kNoTime when the file does not say).
    const std::optional<std::int64_t>& saved_at() const { return saved_at_; }
    void set_saved_at(std::int64_t scanned_at) { saved_at_ = scanned_at; }
    // Item actions cannot reach what this tree shows.
    bool unreachable() const { return saved_at_ || (volume_ && !volume_->mounted); }
    Node node(NodeId id) const {
        const PackedNode& p = nodes_[id];
        Node n{p.size, p.allocated, p.has(NodeFlags::kExcluded) ? 0u : 1u, 0, p.modified(), p.name, p.parent, 0, 0,
               p.flags()};
        if (p.folder != kNoNode) {
            const FolderPart& f = folders_[p.folder];
            n.files = f.files;
            n.dirs = f.dirs;
            n.child_begin = f.child_begin;
            n.child_count = f.child_count;
        }
        return n;
    }
    std::string_view name(NodeId id) const { return names_.view(nodes_[id].name); }
    // The bytes the file system knows the item by (differs from name() only when that is not
    // valid UTF-8); the root's is its shown name.
    std::string_view disk_name(NodeId id) const { return names_.on_disk_view(nodes_[id].name); }
    std::span<const NodeId> children(NodeId id) const {
        const std::uint32_t f = nodes_[id].folder;
        if (f == kNoNode) return {};
        return {child_ids_.data() + folders_[f].child_begin, folders_[f].child_count};
    }

    // Appends the entry and its whole subtree (pre-order, children in the tree's order) under
    // `parent`, or as the root when absent. Returns the new node's id.
    NodeId add_entry(WalkEntry&& entry, std::optional<NodeId> parent);

    bool is_live(NodeId id) const;
    std::optional<std::string> path_of(NodeId id) const;
    std::optional<NodeRecord> node_record(NodeId id) const;
    // A live item opened on disk as this tree shows it (platform::open_scanned_item): changed
    // when the path no longer leads there without a link, or the item is of another kind now.
    std::expected<platform::OpenItem, platform::ReachError> open_on_disk(NodeId id) const;

    // In-place changes; each keeps every other id valid and every total right, and tells in
    // `delta` (where given) what it changed.
    void sort_children(NodeId id);
    void resort_upward(NodeId id);
    void add_to_ancestors(NodeId id, Delta dsize, Delta dfiles, Delta ddirs, Delta dallocated = 0);
    // Walks the folder again and brings its subtree in line: items still there keep their ids
    // (matched by name and kind; a file with several names is placed anew), items gone give
    // their ids back, new items take ids given back by earlier changes first, so repeated
    // rescans of one folder keep the arena where one leaves it. Reaches the folder through
    // open_on_disk; NotADirectory when that fails.
    std::expected<void, ScanError> rescan_subtree(NodeId id, Progress& progress, TreeDelta* delta = nullptr);
    // The same, walking `folder`: the folder item as open_on_disk reached it.
    std::expected<void, ScanError> rescan_subtree(NodeId id, Progress& progress, const platform::DirHandle& folder,
                                                  TreeDelta* delta = nullptr);
    // Takes the item and everything below it out; their ids are given back for later items.
    void remove_subtree(NodeId id, TreeDelta* delta = nullptr);
    void set_node_name(NodeId id, std::string_view new_name, TreeDelta* delta = nullptr);
    // Ids given back and not yet taken again.
    std::size_t spare_ids() const { return free_ids_.size(); }
    // What makes a file with several names one file: its identity, and the space it takes on
    // disk once (whichever of its names counts it). Absent for any other item.
    std::optional<WalkLink> link_of(NodeId id) const;

    // The children of `id` in the order of `by` from the `offset`-th on: at most kPageLimit
    // records, the rest folded into a count and byte totals. An offset past the end gives an
    // empty page.
    ChildPage children_page(NodeId id, std::size_t offset = 0) const;
    ChildPage children_page(NodeId id, std::size_t offset, Measure by) const;

    // The order of every child list: the larger measure first, then name by bytes. Size until
    // set_measure says otherwise.
    Measure measure() const { return measure_; }
    // Re-sorts every folder's children by `m`, in place: ids, totals and pages stay as they are.
    void set_measure(Measure m);
    bool size_order(NodeId a, NodeId b) const { return order(a, b, measure_); }
    bool order(NodeId a, NodeId b, Measure by) const {
        const PackedNode& x = nodes_[a];
        const PackedNode& y = nodes_[b];
        const std::uint64_t mx = by == Measure::Size ? x.size : x.allocated;
        const std::uint64_t my = by == Measure::Size ? y.size : y.allocated;
        return by_size_then_name(mx, names_.view(x.name), my, names_.view(y.name));
    }

private:
    friend std::expected<ScanTree, ScanError> build_tree(std::string root_path, WalkEntry entry,
                                                         const std::atomic<bool>& stop);
    friend class TreeLoader;
    class Builder;
    class FreshBuilder;
    class Merger;
    class DeltaScope;
    void refresh_errors_upward(NodeId id);
    // The change being recorded, if any (set by a DeltaScope for the length of one change).
    void note_changed(NodeId id) {
        if (delta_) delta_->changed.push_back(id);
    }
    void note_reordered(NodeId id) {
        if (delta_) delta_->reordered.push_back(id);
    }
    // A node in a free slot (an id given back) or at the arena's end.
    NodeId place(const PackedNode& n);
    std::uint32_t place_folder();
    // Gives back the ids and folder rows of `top` and everything below it; they must have left
    // the tree and their links been let go (leave_links) already.
    void give_back(NodeId top);
    // Child lists packed together again once most of the list store lies unused.
    void compact_child_lists();
    FolderPart& folder_of(NodeId id) { return folders_[nodes_[id].folder]; }
    std::uint32_t new_folder() {
        folders_.push_back(FolderPart{0, 0, 0, 0});
        return static_cast<std::uint32_t>(folders_.size() - 1);
    }

    // Hard links. A file with several names is counted on disk once: by the first of its names
    // this tree met (the lowest id of a scan), later by another live one if that leaves. Kept
    // only for files whose link count is above one.
    struct LinkKey {
        std::uint64_t volume, file;
        friend bool operator==(const LinkKey&, const LinkKey&) = default;
    };
    struct LinkKeyHash {
        std::size_t operator()(const LinkKey& k) const {
            return std::hash<std::uint64_t>{}(k.file * 0x9E3779B97F4A7C15ull ^ k.volume);
        }
    };
    struct LinkGroup {
        LinkKey key;
        NodeId owner = kNoNode;
        std::uint64_t allocated = 0;
        std::vector<NodeId> members;
    };
    struct NewLink {
        NodeId id;
        LinkKey key;
        std::uint64_t allocated;
    };
    // Gives each new name (in id order) its group; it owns the blocks when no live name does.
    void join_links(std::vector<NewLink>& added);
    // After `top` left the tree: names below it that owned their file's blocks pass them to a
    // live name elsewhere, whose folders then count them.
    void leave_links(NodeId top);
    // Folders in [first, arena end) sum their children's space on disk (children come after
    // their folder in id order).
    void sum_allocated_from(NodeId first);
    // The links, the space on disk and the order of nodes [first, arena end), just added.
    void settle_new(NodeId first, std::vector<NewLink>& links);

    std::string root_path_;
    platform::FileIdentity root_identity_;
    std::vector<PackedNode, NoInitAllocator<PackedNode>> nodes_;
    std::vector<FolderPart> folders_;
    std::vector<NodeId> child_ids_;
    NamePool names_;
    Measure measure_ = Measure::Size;
    std::unordered_map<LinkKey, std::uint32_t, LinkKeyHash> link_groups_by_key_;
    std::vector<LinkGroup> link_groups_;
    std::unordered_map<NodeId, std::uint32_t> link_group_of_;
    std::vector<NodeId> free_ids_;
    std::vector<std::uint32_t> free_folders_;
    TreeDelta* delta_ = nullptr;
    std::optional<VolumeSource> volume_;
    std::optional<std::int64_t> saved_at_;
    std::shared_ptr<const WalkRules> rules_;
    // Items left out, with the listed length of a file (kNoListedSize when not known); entries
    // whose id has since gone to another item are told apart by the node's flag.
    std::unordered_map<NodeId, std::uint64_t> excluded_;
};

ScanTree build_tree(std::string root_path, WalkEntry entry);
// The same, giving up as Cancelled once it sees `stop` set; it looks every few thousand items,
// so a cancel is seen within milliseconds however large the walk.
std::expected<ScanTree, ScanError> build_tree(std::string root_path, WalkEntry entry, const std::atomic<bool>& stop);

// Keeps the task pool that walks and re-sorts use alive until the process ends; called before
// each use. Without it the pool lives only as long as some thread that used it: when the last
// such thread ends (a scan's own thread, a command worker), the pool is shut down from inside
// that thread's exit, which can hang the exit for good (seen on Windows, where a static pool's
// per-thread clean-up runs under the loader's lock).
void keep_task_pool();

}  // namespace qd::scan
