/*
 * Scans a temporary tree of three files of known sizes and checks the totals recorded at the root.
 */
#include <gtest/gtest.h>

#include "scan/tree.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

TEST(ScanSmoke, SumsASmallTree) {
    test::TempTree t;
    t.file("a/x", 5).file("a/b/y", 7).file("z", 11);
    Progress p;
    auto tree = scan_folder(t.root(), p);
    ASSERT_TRUE(tree.has_value());
    auto root = tree->node_record(0);
    // 5 + 7 + 11 = 23 bytes; the two directories are a and a/b, so the scanned root itself is not
    // counted.
    EXPECT_EQ(root->size, 23u);
    EXPECT_EQ(root->files, 3u);
    EXPECT_EQ(root->dirs, 2u);
}

}  // namespace
}  // namespace qd::scan
