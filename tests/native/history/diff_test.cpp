// Comparing two scans: what grew, shrank, came and went, in the order a reader wants it.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "history/diff.h"
#include "platform/path.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

// "state path size files" per change, paths below the root written with "/" on every system.
std::vector<std::string> listed(const scan::ScanTree& a, const scan::ScanTree& b, const std::string& root) {
    std::vector<std::string> out;
    for (const history::Change& c : history::diff_trees(a, b)) {
        std::string below = c.path.substr(root.size());
        std::replace(below.begin(), below.end(), platform::path::separator(), '/');
        out.push_back(fmt::format("{} {} {} {}", history::to_string(c.state), below, static_cast<long long>(c.size),
                                  static_cast<long long>(c.files)));
    }
    return out;
}

TEST(Diff, ListsGrownShrunkNewAndGoneLargestFirst) {
    test::TempTree t;
    t.file("keep/same", 10).file("keep/grows", 100).file("keep/shrinks", 50).file("old", 7);
    t.file("deep/er/still/file", 5).file("mixed/up", 10).file("mixed/down", 10);
    const scan::ScanTree before = test::scan_tree(t.root());
    t.file("keep/grows", 1100).file("keep/shrinks", 20).remove("old").file("fresh", 3);
    t.file("deep/er/still/file", 25).file("mixed/up", 40).file("mixed/down", 5).file("mixed/new", 0);
    const scan::ScanTree after = test::scan_tree(t.root());
    EXPECT_EQ(listed(before, after, t.root()), (std::vector<std::string>{
                                                   // keep's change is its two files': it comes first, then they
                                                   "grown /keep 970 0",
                                                   "grown /keep/grows 1000 0",
                                                   "shrunk /keep/shrinks -30 0",
                                                   // mixed: one up, one down, one new
                                                   "grown /mixed 25 1",
                                                   "grown /mixed/up 30 0",
                                                   "shrunk /mixed/down -5 0",
                                                   "new /mixed/new 0 1",
                                                   // the chain above one changed file is that file's change alone
                                                   "grown /deep/er/still/file 20 0",
                                                   "gone /old -7 -1",
                                                   "new /fresh 3 1",
                                               }));
    EXPECT_TRUE(history::diff_trees(after, after).empty());
}

// A folder moved elsewhere is gone where it was and new where it is, as a whole: what is in it
// is not listed item by item. A file that became a folder is one of each too.
TEST(Diff, MovedFolderIsGoneAndNew) {
    test::TempTree t;
    t.file("from/pack/a", 30).file("from/pack/b", 20).dir("to").file("turns", 4);
    const scan::ScanTree before = test::scan_tree(t.root());
    t.rename("from/pack", "to/pack").remove("turns").file("turns/inside", 9);
    const scan::ScanTree after = test::scan_tree(t.root());
    EXPECT_EQ(listed(before, after, t.root()), (std::vector<std::string>{
                                                   "gone /from/pack -50 -2",
                                                   "new /to/pack 50 2",
                                                   "new /turns 9 1",
                                                   "gone /turns -4 -1",
                                               }));
}

}  // namespace
}  // namespace qd
