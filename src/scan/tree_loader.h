#pragma once
// Builds a tree from items told one at a time, as a saved scan or an export from another tool
// holds them: depth first, each folder followed by everything in it up to its close. Folder
// totals (size, counts, newest time, space on disk) are summed here, never taken on trust, so a
// loaded tree keeps every invariant a walked one has. Children may come in any order; the tree
// comes out numbered as a fresh scan of the same items would be (pre-order, children in size
// order), and a file with several names is counted on disk by the first of them in that order.
//
// Not thread-safe; one loader per tree.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "scan/tree.h"

namespace qd::scan {

class TreeLoader {
public:
    explicit TreeLoader(std::string root_path, platform::FileIdentity root_identity = {});

    // Room for this many items, when known.
    void reserve(std::size_t items);

    // `name` is the item's on-disk bytes (the root's: its shown name). `own_allocated`: the space
    // on disk of the folder's own listing. `error`: the folder could not be listed in full.
    void open_folder(std::string_view name, std::uint64_t own_allocated, bool error);
    // `link`, when given: the file has several names; their space on disk is counted once, by
    // the first of its names loaded.
    void add_file(std::string_view name, std::uint64_t size, std::uint64_t allocated, std::int64_t modified,
                  const WalkLink* link = nullptr);
    // Ends the innermost open folder; false when none is open.
    bool close_folder();

    // Items so far, and folders still open.
    std::size_t items() const { return tree_.nodes_.size(); }
    std::size_t depth() const { return open_.size(); }

    // The tree; an error text when no root was given, a folder was left open, a name below the
    // root is no name a listing gives (empty, "." or "..", holding a separator or a NUL), or
    // the arena would pass 2^32 items.
    std::expected<ScanTree, std::string> finish();

private:
    struct Open {
        NodeId id;
        std::int64_t newest;
        bool error;
    };
    static bool bad_name(std::string_view name);
    NodeId push(const PackedNode& n);
    void link_children();
    void renumber();

    ScanTree tree_;
    NamePool::Writer names_;
    std::vector<Open> open_;
    std::vector<ScanTree::NewLink> links_;
    bool rooted_ = false, overflow_ = false, stray_ = false, bad_name_ = false;
};

}  // namespace qd::scan
