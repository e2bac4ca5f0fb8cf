#pragma once
// What changed between two scans of one folder. Items are matched by their path below the
// scanned folder and their kind (a file that became a folder is one gone and one new item); an
// item moved elsewhere is gone at its old path and new at its new one.

#include <string>
#include <vector>

#include "scan/tree.h"

namespace qd::history {

enum class ChangeState { Grown, Shrunk, New, Gone };
std::string_view to_string(ChangeState s);

struct Change {
    std::string path;      // the item's full path (in the old scan for a gone item, else the new)
    scan::Delta size = 0;  // new minus old; a new item's whole size, a gone item's negated
    scan::Delta allocated = 0;
    scan::Delta files = 0;
    ChangeState state = ChangeState::Grown;
};

// Items whose size changed, and every new and gone item (for a new or gone folder, the folder
// alone, not what is in it). A folder whose change is just that of its one changed child is
// left out (the child stands for it); any other changed folder is listed before its own changed
// items. At each level the larger absolute size change comes first, then the path by bytes.
std::vector<Change> diff_trees(const scan::ScanTree& old_tree, const scan::ScanTree& new_tree);

}  // namespace qd::history
