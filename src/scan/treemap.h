#pragma once
// The treemap of a stored subtree: every item a rectangle whose area is its share of the
// folder's measured size, nested inside its folders, laid out squarified (each row of siblings
// chosen so its rectangles stay as near square as the sizes allow). Items whose area would fall
// under the minimum are not laid out one by one: together they keep a block of their folder's
// area that shows the folder itself, so the picture stays exact in area and bounded in count.
// Pure and not thread-safe against changes, like the tree: the caller holds the tree lock
// (shared is enough) for the whole layout.

#include <cstdint>
#include <string_view>
#include <vector>

#include "scan/queries.h"
#include "scan/tree.h"

namespace qd::scan {

// The colour family of a file, from its extension. Folders (their area that no laid-out item
// covers) are a kind of their own.
enum class TypeGroup : std::uint8_t {
    Other = 0,
    Video,
    Audio,
    Images,
    Archives,
    Documents,
    Code,
    Executables,  // executables and libraries
    DiskImages,
    Folder,
};

// The group of a lower-cased extension without its dot, as extension_of gives it.
TypeGroup type_group_of_extension(std::string_view ext);
// The group of a file named so (by the extension rule of extension_of).
TypeGroup type_group_of_name(std::string_view name);

// What the layout measures of a node: its bytes unless told otherwise, so another measure of
// the same node (such as its space on disk) can be laid out without touching the layout.
using SizeOf = std::uint64_t (*)(const Node&);
inline std::uint64_t bytes_of(const Node& n) { return n.size; }
inline std::uint64_t allocated_of(const Node& n) { return n.allocated; }
// The accessor of the measure the tree is ordered by.
inline SizeOf size_of_measure(Measure m) { return m == Measure::Allocated ? allocated_of : bytes_of; }

struct TreemapArea {
    double width = 0;
    double height = 0;
    // Items with less area than this (in the same units squared) are folded into their folder.
    double min_area = 1;
};

struct TreemapRect {
    NodeId id;
    std::uint32_t parent;  // index of the enclosing rectangle in the list; kNoParent for the root
    std::uint16_t depth;   // 0 for the root, saturating
    TypeGroup group;
    float x, y, w, h;

    static constexpr std::uint32_t kNoParent = UINT32_MAX;
};

// The root first (the whole area), every rectangle after the one of its folder, the siblings of
// a folder together and in size order. Empty when the area is empty or the root measures 0.
std::vector<TreemapRect> layout_treemap(const ScanTree& tree, NodeId root, const TreemapArea& area,
                                        SizeOf size_of = bytes_of);
// The same, asking `stop` every kStopEvery children read (as the queries do); std::nullopt when
// it stopped the layout.
std::optional<std::vector<TreemapRect>> layout_treemap(const ScanTree& tree, NodeId root, const TreemapArea& area,
                                                       SizeOf size_of, const StopCheck& stop);

}  // namespace qd::scan
