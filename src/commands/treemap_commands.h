#pragma once
// treemap, treemap_matches and treemap_item: the treemap of a folder laid out over the stored tree, answered
// under the shared tree lock so the rectangles are one consistent state of the tree. A map (and
// its matches) gives way to a newer one and to a change of the tree, answering "SUPERSEDED". The rectangles
// cross to the page as parallel arrays of plain numbers (one array per field, one entry per
// rectangle), not as one object per rectangle: a map of a big folder holds hundreds of
// thousands of them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/state.h"
#include "commands/table.h"
#include "host/host.h"
#include "scan/tree.h"

namespace qd::commands {

// Device pixels a side of the map may span: twice an 8K screen.
inline constexpr std::uint32_t kMaxTreemapSide = 16384;
inline constexpr std::string_view kTreemapSizeMessage =
    "The treemap's width and height must be whole numbers from 1 to 16384.";
inline constexpr std::string_view kTreemapAreaMessage = "The treemap's minimum area must be at least 1.";

struct TreemapArgs {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t min_area = 1;  // in device pixels
    // What the areas follow; none: the measure the stored tree is sorted by.
    std::optional<scan::Measure> by;
};

// Rectangles at least this big (device pixels) come with their names: room for a label.
inline constexpr long kTreemapLabelMinW = 32;
inline constexpr long kTreemapLabelMinH = 12;

// The map of the folder `id`: its path, the folders from the scanned folder down to it, and one
// entry per rectangle in each of ids, parent (index of the enclosing rectangle, -1 for the
// root), depth, group, x, y, w, h (whole device pixels; neighbours share their edges) and
// sizes. The root comes first and every rectangle after its folder's. The names of the
// rectangles big enough for a label: labelAt (their indexes, ascending) and labels. Then the
// measure the areas follow ("size" or "allocated"), the folder's space on the drive
// (allocatedSize) and each rectangle's (allocated).
host::Reply treemap(AppState& state, std::uint64_t generation, std::uint32_t id, const TreemapArgs& args);

// One item of a map, for its tooltip: its name, full path and size.
host::Reply treemap_item(AppState& state, std::uint64_t generation, std::uint32_t id);

// The indexes, in the answer of treemap with the same arguments, of the files whose extension
// is `ext` (lower-case, no dot; "" for the files without one).
host::Reply treemap_matches(AppState& state, std::uint64_t generation, std::uint32_t id, const TreemapArgs& args,
                            std::string_view ext);

// Adds the commands to `table` (tasks: they walk a whole subtree).
void register_treemap_commands(CommandTable& table);

}  // namespace qd::commands
