// The running scan's view of the scanned folder, read once the walk has ended: it must agree
// with the finished tree, excluded items marked, the folder's own files measured later included.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "scan/exclusions.h"
#include "scan/tree.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

using test::TempTree;

std::uint64_t size_of_index(std::size_t i) { return 100 + i; }

TEST(PartialTree, AfterTheWalkItAgreesWithTheTreeFirstLevel) {
    TempTree tree;
    tree.file("big/a", 5000).file("big/deep/er/b", 7000).dir("big/empty").file("small/c", 30).file("top.bin", 900);
    tree.file("skipme/x", 1).file("notes.tmp", 50);
    // More files at the top than the listing measures itself: the rest come in batches.
    tree.many_files("", 2500, "f", size_of_index);
    auto rules = WalkRules::make({{"skipme/", "*.tmp"}, false}, NameCase::Sensitive);
    ASSERT_TRUE(rules);
    Progress progress;
    auto scanned = scan_folder(tree.root(), progress, *rules);
    ASSERT_TRUE(scanned);
    const PartialTree::Snapshot snap = progress.partial.snapshot(10000);
    ASSERT_TRUE(snap.started);

    const std::optional<NodeRecord> root = scanned->node_record(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(snap.size, root->size);
    EXPECT_EQ(snap.files, root->files);
    EXPECT_EQ(snap.dirs, root->dirs);

    std::map<std::string, NodeRecord> children;
    for (;;) {
        ChildPage page = scanned->children_page(0, children.size());
        for (NodeRecord& r : page.items) children.emplace(r.name, std::move(r));
        if (page.more_count == 0 || page.items.empty()) break;
    }
    // Of the folder's own 2,502 files the largest thousand are kept; the rest are summed up.
    std::map<std::string, PartialTree::Item> by_name;
    for (const auto& item : snap.items) by_name[item.name] = item;
    ASSERT_EQ(snap.items.size(), 3u + 1000u);
    EXPECT_EQ(snap.more_count, 1502u);
    std::uint64_t dropped = 900;  // top.bin; notes.tmp, left out, counts nothing
    for (std::size_t i = 0; i < 1500; ++i) dropped += size_of_index(i);
    EXPECT_EQ(snap.more_size, dropped);
    for (const auto& [name, item] : by_name) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(children.contains(name));
        const NodeRecord& r = children[name];
        EXPECT_EQ(item.dir, r.is_dir);
        EXPECT_FALSE(item.scanning);
        EXPECT_EQ(item.excluded, r.excluded);
        EXPECT_EQ(item.size, r.size);
        if (r.is_dir) {
            EXPECT_EQ(item.files, r.files);
            EXPECT_EQ(item.dirs, r.dirs);
        }
    }
    EXPECT_EQ(by_name["f002499"].size, size_of_index(2499));
    EXPECT_FALSE(by_name.contains("f001499"));
    EXPECT_TRUE(by_name["skipme"].excluded);
    EXPECT_EQ(by_name["f002499"].size, size_of_index(2499));
    // Largest first, as the tree orders them.
    EXPECT_EQ(snap.items.front().name, "big");
    EXPECT_EQ(snap.items.front().size, 12000u);
    EXPECT_EQ(snap.items.front().dirs, 3u);
}

TEST(PartialTree, ALimitSumsUpTheRest) {
    TempTree tree;
    tree.file("a", 30).file("b", 20).file("c", 10).file("d/e", 5);
    Progress progress;
    ASSERT_TRUE(scan_folder(tree.root(), progress));
    const PartialTree::Snapshot snap = progress.partial.snapshot(2);
    ASSERT_EQ(snap.items.size(), 2u);
    EXPECT_EQ(snap.items[0].name, "a");
    EXPECT_EQ(snap.items[1].name, "b");
    EXPECT_EQ(snap.more_count, 2u);
    EXPECT_EQ(snap.more_size, 15u);
}

TEST(PartialTree, NothingBeforeTheWalkStarts) {
    Progress progress;
    EXPECT_FALSE(progress.partial.snapshot(10).started);
    EXPECT_TRUE(progress.partial.snapshot(10).items.empty());
}

}  // namespace
}  // namespace qd::scan
