// The tree built from a scan: order, numbering, records, paths and names that are not UTF-8.

#include <gtest/gtest.h>

#include <filesystem>

#include <set>

#include "platform/path.h"
#include "scan/tree.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

using test::TempTree;

ScanTree scan(const std::string& path) { return test::scan_tree(path); }

std::vector<std::string> child_names(const ScanTree& t, NodeId id) {
    std::vector<std::string> out;
    for (NodeId c : t.children(id)) out.emplace_back(t.name(c));
    return out;
}

TEST(Tree, ChildrenInSizeOrderThenByteOrder) {
    TempTree t;
    t.file("b", 10).file("a", 10).file("z/x", 11).file("big", 12)
        .file("ab", 10).file("\xc3\xa9", 10)  // é sorts by its bytes, after every ASCII name
        .dir("empty");
    std::vector<std::string> want{"big", "z", "a", "ab", "b", "\xc3\xa9", "empty"};
    // Names that differ only in case are one name on Windows.
    if (platform::native_path_style() == platform::PathStyle::Posix) {
        t.file("B", 10).file("Z", 3);
        want = {"big", "z", "B", "a", "ab", "b", "\xc3\xa9", "Z", "empty"};
    }
    const ScanTree tree = scan(t.root());
    EXPECT_EQ(child_names(tree, 0), want);
    const auto kids = tree.children(0);
    for (std::size_t i = 1; i < kids.size(); ++i) {
        EXPECT_TRUE(tree.size_order(kids[i - 1], kids[i])) << i;
        EXPECT_FALSE(tree.size_order(kids[i], kids[i - 1])) << i;
    }
    EXPECT_FALSE(tree.size_order(kids[0], kids[0]));
}

TEST(Tree, PreOrderNumberingAndRecords) {
    TempTree t;
    t.file("L/LL/f", 50, 1000).file("L/s", 10, 2000).file("M/g", 30, 3000)
        .file("small", 1, 1704067200000).dir("E");
    const ScanTree tree = scan(t.root());
    // root 0, its largest child 1, that child's largest child 2, ...
    const std::vector<std::pair<NodeId, std::string>> order{
        {0, t.root()}, {1, "L"}, {2, "LL"}, {3, "f"}, {4, "s"},
        {5, "M"},      {6, "g"}, {7, "small"}, {8, "E"}};
    ASSERT_EQ(tree.arena_size(), order.size());
    for (const auto& [id, name] : order) EXPECT_EQ(tree.name(id), name) << id;

    const auto root = tree.node_record(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, t.root());
    EXPECT_EQ(root->parent_id, std::nullopt);
    EXPECT_EQ(root->size, 91u);
    EXPECT_EQ(root->files, 4u);
    EXPECT_EQ(root->dirs, 4u);
    EXPECT_EQ(root->modified, std::optional<std::int64_t>(1704067200000));
    EXPECT_TRUE(root->has_children);

    const auto l = tree.node_record(1);
    EXPECT_EQ(l->id, 1u);
    EXPECT_EQ(l->parent_id, std::optional<NodeId>(0));
    EXPECT_TRUE(l->is_dir);
    EXPECT_EQ(l->size, 60u);
    EXPECT_EQ(l->files, 2u);
    EXPECT_EQ(l->dirs, 1u);
    EXPECT_EQ(tree.node_record(2)->dirs, 0u);

    const auto f = tree.node_record(3);
    EXPECT_EQ(f->parent_id, std::optional<NodeId>(2));
    EXPECT_FALSE(f->is_dir);
    EXPECT_FALSE(f->has_children);
    EXPECT_FALSE(f->error);
    EXPECT_EQ(f->files, 1u);
    EXPECT_EQ(f->dirs, 0u);

    const auto e = tree.node_record(8);
    EXPECT_TRUE(e->is_dir);
    EXPECT_FALSE(e->has_children);
    EXPECT_EQ(e->modified, std::nullopt);

    EXPECT_FALSE(tree.node_record(9).has_value());
    EXPECT_FALSE(tree.path_of(9).has_value());
    EXPECT_FALSE(tree.is_live(9));
    EXPECT_FALSE(tree.is_live(kNoNode));
    EXPECT_EQ(test::check_invariants(tree, true), "");
}

TEST(Tree, PathsJoinWithOneSeparator) {
    TempTree t;
    t.file("a/b/c", 1);
    for (const std::string& root : {t.root(), t.root() + platform::path::separator()}) {
        SCOPED_TRACE(root);
        const ScanTree tree = scan(root);
        EXPECT_EQ(tree.name(0), root);
        EXPECT_EQ(tree.path_of(0), root);
        EXPECT_EQ(tree.path_of(*test::find(tree, "a/b/c")), t.path("a/b/c"));
    }
    EXPECT_EQ(platform::path::join("/", "etc", platform::PathStyle::Posix), "/etc");
    EXPECT_EQ(platform::path::join("/srv", "etc", platform::PathStyle::Posix), "/srv/etc");
    EXPECT_EQ(platform::path::join("C:\\", "etc", platform::PathStyle::Windows), "C:\\etc");
    EXPECT_EQ(platform::path::join("C:\\srv", "etc", platform::PathStyle::Windows), "C:\\srv\\etc");
}

// Names are bytes only on POSIX systems; Windows names are UTF-16, whose unpaired surrogates the
// Windows listing tests cover.
#ifndef _WIN32

// A name that is not UTF-8 is shown with U+FFFD but still resolves to its own file.
TEST(Tree, NamesThatAreNotUtf8ResolveToTheirOwnFiles) {
    TempTree t;
    const std::string raw = "\xff.b";
    const std::string shown = "\xef\xbf\xbd.b";  // U+FFFD then ".b"
    t.file("d/" + raw, 111).file("d/" + shown, 222);
    ScanTree tree = scan(t.root());
    const auto d = *test::find(tree, "d");
    ASSERT_EQ(tree.children(d).size(), 2u);
    std::set<std::string> paths;
    for (NodeId c : tree.children(d)) {
        EXPECT_EQ(tree.name(c), shown);
        EXPECT_EQ(tree.node_record(c)->name, shown);
        const std::string path = *tree.path_of(c);
        paths.insert(path);
        EXPECT_EQ(std::filesystem::file_size(path), tree.node(c).size) << path;
    }
    EXPECT_EQ(paths, (std::set<std::string>{t.path("d/" + raw), t.path("d/" + shown)}));

    // After a rename on disk and in the tree, the raw item resolves to its new name.
    const NodeId raw_id = tree.children(d)[1];  // 111 bytes, after the 222-byte one
    ASSERT_EQ(tree.path_of(raw_id), t.path("d/" + raw));
    t.rename("d/" + raw, "d/renamed");
    tree.set_node_name(raw_id, "renamed");
    EXPECT_EQ(tree.path_of(raw_id), t.path("d/renamed"));
    EXPECT_EQ(tree.name(raw_id), "renamed");
    // And a name may become one that is not UTF-8 again.
    t.rename("d/renamed", "d/\xfe\xfe");
    tree.set_node_name(raw_id, "\xfe\xfe");
    EXPECT_EQ(tree.path_of(raw_id), t.path("d/\xfe\xfe"));
    EXPECT_EQ(tree.name(raw_id), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_TRUE(std::filesystem::exists(*tree.path_of(raw_id)));
    EXPECT_EQ(test::check_invariants(tree, false), "");
}

TEST(Tree, NonUtf8ScanTargetKeepsItsBytesInPaths) {
    TempTree t;
    t.file("\xe9t\xe9/f", 4);
    const std::string root = t.path("\xe9t\xe9");
    const ScanTree tree = scan(root);
    EXPECT_EQ(tree.name(0), t.root() + "/\xef\xbf\xbdt\xef\xbf\xbd");
    EXPECT_EQ(tree.root_path(), root);
    EXPECT_EQ(tree.path_of(1), root + "/f");
    EXPECT_EQ(tree.node(0).size, 4u);
}
#endif

}  // namespace
}  // namespace qd::scan
