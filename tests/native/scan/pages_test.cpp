// A folder's children in pages: the largest kPageLimit as records, the rest as one aggregate.

#include <gtest/gtest.h>

#include "scan/tree.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

using test::TempTree;

// Each test builds real files under a temporary folder and scans them, so every size and child
// order checked here comes from the scan and not from hand-made nodes.
ScanTree scan(const std::string& path) { return test::scan_tree(path); }

// File i gets i + 1 bytes, so a folder of n such files holds the sizes 1..n with no two equal.
// That gives one order by size, and the smallest file is always the one of size 1.
std::uint64_t size_plus_one(std::size_t i) { return i + 1; }

TEST(ChildPages, SmallFoldersListEverythingAndAFileNothing) {
    TempTree t;
    // "exact" fills one page to the brim, and "over" has one child too many. Beside them come a
    // folder with one child, an empty folder and a plain file, which cover the cases with nothing
    // to fold.
    t.many_files("exact", kPageLimit, "f", size_plus_one)
        .many_files("over", kPageLimit + 1, "f", size_plus_one)
        .file("one/x", 3)
        .dir("empty")
        .file("file", 9);
    const ScanTree tree = scan(t.root());
    struct Case {
        const char* rel;
        std::size_t items;
        std::uint64_t more_count, more_size;
    };
    // Only "over" folds anything: its single extra child is counted once in more_count, and its
    // size of 1 is the whole of more_size. An empty folder and a plain file both give an empty
    // page with zero folded.
    for (const Case c : {Case{"exact", kPageLimit, 0, 0}, Case{"over", kPageLimit, 1, 1},
                         Case{"one", 1, 0, 0}, Case{"empty", 0, 0, 0}, Case{"file", 0, 0, 0}}) {
        SCOPED_TRACE(c.rel);
        const NodeId id = *test::find(tree, c.rel);
        const ChildPage page = tree.children_page(id);
        EXPECT_EQ(page.items.size(), c.items);
        EXPECT_EQ(page.more_count, c.more_count);
        EXPECT_EQ(page.more_size, c.more_size);
        // The records come in the stored order.
        for (std::size_t i = 0; i < page.items.size(); ++i) {
            // The page's records are a prefix of children(id), so a page lists the children in the
            // tree's own stored order and never re-sorts them.
            EXPECT_EQ(page.items[i].id, tree.children(id)[i]);
            EXPECT_EQ(page.items[i].parent_id, std::optional<NodeId>(id));
        }
    }
    // In "over" the one folded item is the smallest.
    const ChildPage over = tree.children_page(*test::find(tree, "over"));
    // Of the sizes 1..kPageLimit + 1, the page runs from the largest down to 2. So the folded
    // child is the one of size 1, which matches more_size of 1 above.
    EXPECT_EQ(over.items.front().size, kPageLimit + 1);
    EXPECT_EQ(over.items.back().size, 2u);
}

TEST(ChildPages, HugeFolderFoldsAllButTheLargestThousand) {
    // This is far more children than one page holds, so almost all of them are folded into the
    // aggregate.
    constexpr std::size_t kCount = 250000;
#ifdef _WIN32
    GTEST_SKIP() << "making 250,000 files through Wine's file layer takes minutes";
#endif
    TempTree t(test::memory_tmp_base());
    t.many_files("huge", kCount, "f", size_plus_one);
    const ScanTree tree = scan(t.root());
    const NodeId huge = *test::find(tree, "huge");
    const ChildPage page = tree.children_page(huge);
    ASSERT_EQ(page.items.size(), kPageLimit);
    // Every child that is not among the first kPageLimit is folded. Here that is 250000 -
    // kPageLimit children.
    EXPECT_EQ(page.more_count, kCount - kPageLimit);
    // Sizes are 1..kCount: the listed items are the largest, the rest sum to 1..249000.
    const std::uint64_t folded = kCount - kPageLimit;
    // The folded children are exactly the sizes 1..folded, so their total is Gauss's sum. With
    // 249000 folded that is 31,000,624,500, well inside 64 bits.
    EXPECT_EQ(page.more_size, folded * (folded + 1) / 2);
    std::uint64_t listed = 0;
    for (std::size_t i = 0; i < page.items.size(); ++i) {
        // The i-th record has size kCount - i, so the page is sorted by size, descending, one byte
        // apart.
        EXPECT_EQ(page.items[i].size, kCount - i);
        listed += page.items[i].size;
    }
    // The listed sizes plus the folded sum equal the folder's total. So no child is lost or
    // counted twice between the two parts.
    EXPECT_EQ(tree.node(huge).size, listed + page.more_size);
    EXPECT_EQ(tree.node(huge).files, kCount);
}

TEST(ChildPages, FollowChangesToTheTree) {
    TempTree t;
    // Two children more than a page: the sizes 1 and 2 are folded, so more_count is 2 before the
    // removal.
    t.many_files("d", kPageLimit + 2, "f", size_plus_one);
    ScanTree tree = scan(t.root());
    const NodeId d = *test::find(tree, "d");
    EXPECT_EQ(tree.children_page(d).more_count, 2u);
    // After the largest child (kPageLimit + 2) is gone, the page must be rebuilt from the changed
    // tree and not from the page seen before.
    tree.remove_subtree(tree.children(d)[0]);  // the largest
    const ChildPage page = tree.children_page(d);
    EXPECT_EQ(page.items.front().size, kPageLimit + 1);
    EXPECT_EQ(page.more_count, 1u);
    // Only the size-1 child is still folded, because the size-2 child moved up into the page to
    // fill the freed place.
    EXPECT_EQ(page.more_size, 1u);
}

TEST(ChildPages, AnOffsetStartsThePageThereAndFoldsTheRest) {
    // That is two full pages plus a tail of 500, so the offsets below reach every boundary.
    constexpr std::size_t kCount = 2 * kPageLimit + 500;
    TempTree t;
    t.many_files("d", kCount, "f", size_plus_one).file("file", 9);
    const ScanTree tree = scan(t.root());
    const NodeId d = *test::find(tree, "d");
    // Sizes are 1..kCount, so the child at offset i has size kCount - i and the folded ones are
    // 1..n, summing to n (n + 1) / 2.
    struct Case {
        std::size_t offset, items;
        std::uint64_t more_count;
    };
    // Children before the offset are neither listed nor folded: offset 1 folds one fewer than
    // offset 0. Offsets at or past the end, including SIZE_MAX, where offset plus a page length
    // would not fit in size_t, must give an empty page with nothing folded.
    for (const Case c : {Case{0, kPageLimit, kCount - kPageLimit}, Case{1, kPageLimit, kCount - kPageLimit - 1},
                         Case{kPageLimit, kPageLimit, 500}, Case{2 * kPageLimit, 500, 0},
                         Case{kCount - 1, 1, 0}, Case{kCount, 0, 0}, Case{kCount + 1, 0, 0},
                         Case{SIZE_MAX, 0, 0}}) {
        SCOPED_TRACE(c.offset);
        const ChildPage page = tree.children_page(d, c.offset);
        ASSERT_EQ(page.items.size(), c.items);
        EXPECT_EQ(page.more_count, c.more_count);
        // For example, at offset kPageLimit the 500 folded children have sizes 1..500, which sum
        // to 125250.
        EXPECT_EQ(page.more_size, c.more_count * (c.more_count + 1) / 2);
        for (std::size_t i = 0; i < page.items.size(); ++i) {
            EXPECT_EQ(page.items[i].id, tree.children(d)[c.offset + i]);
            EXPECT_EQ(page.items[i].size, kCount - c.offset - i);
        }
    }
    // Paging on from each page's end meets every child once, in order.
    std::size_t seen = 0;
    // Each new request starts where the last page ended: at 0, then kPageLimit, then 2 *
    // kPageLimit. The walk stops on the first page that folds nothing.
    for (ChildPage page = tree.children_page(d);; page = tree.children_page(d, seen)) {
        for (const NodeRecord& r : page.items) EXPECT_EQ(r.id, tree.children(d)[seen++]);
        if (page.more_count == 0) break;
    }
    // Three pages cover all kCount children exactly once.
    EXPECT_EQ(seen, kCount);
    // A file has no children at any offset.
    const ChildPage file = tree.children_page(*test::find(tree, "file"), 3);
    EXPECT_TRUE(file.items.empty());
    EXPECT_EQ(file.more_count, 0u);
}

}  // namespace
}  // namespace qd::scan
