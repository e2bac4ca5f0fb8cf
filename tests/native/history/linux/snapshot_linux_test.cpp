// Saved scans of what only POSIX file systems hold: a name that is not UTF-8 and a file with
// three names in two folders, made by link(2).

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "history/snapshot.h"
#include "support/scan_check.h"
#include "support/snapshot_check.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

TEST(Snapshot, RawNamesAndHardLinksReadBackItemForItem) {
    test::TempTree t;
    t.file("a/b/deep", 70000).file("a/\xff\xfe name", 9);
    std::ofstream(t.path("linked")) << std::string(5000, 'y');
    ASSERT_EQ(::link(t.path("linked").c_str(), t.path("a/also").c_str()), 0);
    ASSERT_EQ(::link(t.path("linked").c_str(), t.path("a/b/again").c_str()), 0);
    const scan::ScanTree tree = test::scan_tree(t.root());
    auto back = history::read_snapshot(std::string_view(test::saved(tree)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(test::differences(tree, back->tree), "");
    EXPECT_EQ(test::check_invariants(back->tree, true), "");
    // The three names of one file: its space on disk is counted once, as in the scan.
    const auto linked = *test::find(back->tree, "linked");
    EXPECT_TRUE(back->tree.link_of(linked).has_value());
    EXPECT_EQ(back->tree.node(0).allocated, tree.node(0).allocated);
    // The raw name keeps its bytes.
    const auto raw = test::find(back->tree, "a/\xff\xfe name");
    ASSERT_TRUE(raw);
    EXPECT_EQ(back->tree.disk_name(*raw), "\xff\xfe name");
}

}  // namespace
}  // namespace qd
