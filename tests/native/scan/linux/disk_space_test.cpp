// Space on disk beside the length: sparse files, files with several names counted once per
// scan, and both totals kept right by rescans, removals and renames. The totals are checked
// against du on the same real folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "scan/tree.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

using test::TempTree;

NodeId at(const ScanTree& t, std::string_view rel) {
    const auto id = test::find(t, rel);
    if (!id) throw std::runtime_error("no node at " + std::string(rel));
    return *id;
}

std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buf[256];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    return out;
}

std::uint64_t number(const std::string& text) { return std::stoull(text); }

// du counts a file with several names once (the first name it meets), folders' own blocks
// included: the same On disk total a scan gives.
std::uint64_t du_on_disk(const std::string& dir) { return number(run("du -s -B1 '" + dir + "'")); }

// Every name's length (-l counts each link), less the folders' own lengths, which du adds and
// the tree's Size leaves out.
std::uint64_t du_size(const std::string& dir) {
    const std::uint64_t all = number(run("du -s --apparent-size -b -l '" + dir + "'"));
    const std::uint64_t folders =
        number(run("find '" + dir + "' -type d -printf '%s\\n' | awk '{ s += $1 } END { print s + 0 }'"));
    return all - folders;
}

// Writes `bytes` of data, so the file takes blocks (TempTree's files are sparse).
void write_file(const std::string& path, std::size_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    const std::string data(bytes, 'q');
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::fsync(fd);
    ::close(fd);
}

void hard_link(const std::string& from, const std::string& to) { ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to; }

std::uint64_t blocks_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// The names of one file among the tree's nodes: exactly one of them counts its blocks.
void expect_counted_once(const ScanTree& t, const std::vector<std::string>& rels, std::uint64_t blocks) {
    int owners = 0;
    for (const std::string& rel : rels) {
        const Node n = t.node(at(t, rel));
        if (n.counted_elsewhere()) {
            EXPECT_EQ(n.allocated, 0u) << rel;
        } else {
            ++owners;
            EXPECT_EQ(n.allocated, blocks) << rel;
        }
    }
    std::string seen;
    for (const std::string& rel : rels) {
        const Node n = t.node(at(t, rel));
        seen += rel + " id " + std::to_string(at(t, rel)) + " on disk " + std::to_string(n.allocated) +
                (n.counted_elsewhere() ? " elsewhere; " : "; ");
    }
    EXPECT_EQ(owners, 1) << seen;
}

class DiskSpace : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        t.file("sparse/huge.img", std::uint64_t{1} << 40);  // a terabyte of length, no blocks
        t.dir("data");
        write_file(t.path("data/written"), 20000);
        write_file(t.path("data/orig"), 9000);
        hard_link(t.path("data/orig"), t.path("data/twin"));      // inside one folder
        t.dir("other/deep");
        hard_link(t.path("data/orig"), t.path("other/deep/far"));  // across folders
        // A name whose twin lies outside the scanned folder: counted here, once.
        write_file(outside.path("kept"), 5000);
        hard_link(outside.path("kept"), t.path("other/outlink"));
        // A folder of 1000 names of one file.
        t.dir("many");
        write_file(t.path("many/f0000"), 4096);
        for (int i = 1; i < 1000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "many/f%04d", i);
            hard_link(t.path("many/f0000"), t.path(name));
        }
        orig_blocks = blocks_of(t.path("data/orig"));
    }

    ScanTree scan() {
        Progress p;
        auto tree = test::in_pool(GetParam(), [&] { return scan_folder(t.root(), p); });
        if (!tree) throw std::runtime_error("scan failed");
        return std::move(*tree);
    }

    void expect_matches_du(const ScanTree& tree) {
        EXPECT_EQ(tree.node(0).allocated, du_on_disk(t.root()));
        EXPECT_EQ(tree.node(0).size, du_size(t.root()));
        EXPECT_EQ(test::check_invariants(tree, false), "");
    }

    TempTree t, outside;
    std::uint64_t orig_blocks = 0;
};

INSTANTIATE_TEST_SUITE_P(Pools, DiskSpace, ::testing::Values(1, tbb::task_arena::automatic),
                         [](const auto& info) { return "pool_" + test::pool_name(info.param); });

TEST_P(DiskSpace, ScanCountsEachFileOnceAndMatchesDu) {
    const ScanTree tree = scan();
    expect_matches_du(tree);
    EXPECT_EQ(test::check_invariants(tree, true), "");

    const Node huge = tree.node(at(tree, "sparse/huge.img"));
    EXPECT_EQ(huge.size, std::uint64_t{1} << 40);
    EXPECT_LT(huge.allocated, 64u * 1024);  // the file system's metadata at most, never the length
    EXPECT_GE(tree.node(at(tree, "data/written")).allocated, 20000u);

    // The first name met in the tree's order owns the blocks, however the walk's threads met them.
    const std::vector<std::string> names{"data/orig", "data/twin", "other/deep/far"};
    expect_counted_once(tree, names, orig_blocks);
    NodeId first = UINT32_MAX;
    for (const auto& n : names) first = std::min(first, at(tree, n));
    EXPECT_FALSE(tree.node(first).counted_elsewhere());
    // Size keeps every name's length.
    for (const auto& n : names) EXPECT_EQ(tree.node(at(tree, n)).size, 9000u) << n;

    const Node outlink = tree.node(at(tree, "other/outlink"));
    EXPECT_FALSE(outlink.counted_elsewhere());
    EXPECT_EQ(outlink.allocated, blocks_of(outside.path("kept")));

    const NodeId many = at(tree, "many");
    int owners = 0;
    for (const NodeId c : tree.children(many)) owners += tree.node(c).counted_elsewhere() ? 0 : 1;
    EXPECT_EQ(owners, 1);
    EXPECT_EQ(tree.node(many).size, 1000u * 4096);
    EXPECT_EQ(tree.node(many).allocated, blocks_of(t.path("many")) + blocks_of(t.path("many/f0000")));
}

TEST_P(DiskSpace, RemovalsRescansAndRenamesKeepBothTotals) {
    ScanTree tree = scan();
    const std::vector<std::string> all{"data/orig", "data/twin", "other/deep/far"};
    // The owner leaves (deleted on disk, cut from the tree): a twin that stays takes the blocks.
    NodeId owner = UINT32_MAX;
    std::string owner_rel;
    for (const auto& n : all)
        if (!tree.node(at(tree, n)).counted_elsewhere()) owner = at(tree, n), owner_rel = n;
    ASSERT_NE(owner, UINT32_MAX);
    const std::uint64_t before = tree.node(0).allocated;
    ASSERT_EQ(::unlink(t.path(owner_rel).c_str()), 0);
    tree.remove_subtree(owner);
    EXPECT_EQ(tree.node(0).allocated, before);
    expect_matches_du(tree);
    std::vector<std::string> left;
    for (const auto& n : all)
        if (n != owner_rel) left.push_back(n);
    expect_counted_once(tree, left, orig_blocks);

    // A name that does not own the blocks leaves: nothing is freed.
    std::string other_rel;
    for (const auto& n : left)
        if (tree.node(at(tree, n)).counted_elsewhere()) other_rel = n;
    ASSERT_FALSE(other_rel.empty());
    ASSERT_EQ(::unlink(t.path(other_rel).c_str()), 0);
    tree.remove_subtree(at(tree, other_rel));
    EXPECT_EQ(tree.node(0).allocated, before);
    expect_matches_du(tree);

    // Rescans of the folder holding the last name, of its parent, and of the root.
    std::erase(left, other_rel);
    ASSERT_EQ(left.size(), 1u);
    const std::string last = left[0];
    const std::string folder = last.substr(0, last.rfind('/'));
    for (const std::string& rel : {folder, std::string("other"), std::string("")}) {
        Progress p;
        const NodeId id = rel.empty() ? 0 : at(tree, rel);
        ASSERT_TRUE(test::in_pool(GetParam(), [&] { return tree.rescan_subtree(id, p); }).has_value()) << rel;
        expect_matches_du(tree);
        expect_counted_once(tree, {last}, orig_blocks);
    }

    // A second name appears, and a rescan that reaches both counts the file once again.
    hard_link(t.path(last), t.path("sparse/new-name"));
    {
        Progress p;
        ASSERT_TRUE(tree.rescan_subtree(0, p).has_value());
    }
    expect_matches_du(tree);
    expect_counted_once(tree, {last, "sparse/new-name"}, orig_blocks);

    // Renames move neither total.
    const Node root = tree.node(0);
    ASSERT_EQ(::rename(t.path("sparse/new-name").c_str(), t.path("sparse/a-name").c_str()), 0);
    tree.set_node_name(at(tree, "sparse/new-name"), "a-name");
    EXPECT_EQ(tree.node(0).allocated, root.allocated);
    EXPECT_EQ(tree.node(0).size, root.size);
    expect_matches_du(tree);

    // The folder of 1000 names goes, one name at a time and then as a whole: its blocks leave
    // with the last name.
    const NodeId many = at(tree, "many");
    const std::uint64_t file_blocks = blocks_of(t.path("many/f0000"));
    for (int i = 0; i < 999; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/f%04d", i);
        ASSERT_EQ(::unlink(t.path(name).c_str()), 0);
        tree.remove_subtree(at(tree, name));
    }
    expect_matches_du(tree);
    EXPECT_EQ(tree.node(at(tree, "many/f0999")).allocated, file_blocks);
    const std::uint64_t without = tree.node(0).allocated - tree.node(many).allocated;
    t.remove("many");
    tree.remove_subtree(many);
    EXPECT_EQ(tree.node(0).allocated, without);
    expect_matches_du(tree);
}

TEST_P(DiskSpace, MeasureSwitchReordersInPlace) {
    ScanTree tree = scan();
    const NodeId root_child_first = tree.children(0)[0];
    // By length the terabyte of sparse length leads; by space on disk it comes last.
    EXPECT_EQ(tree.name(root_child_first), "sparse");
    const std::string before = test::check_invariants(tree, true);
    const std::size_t arena = tree.arena_size();
    const NodeRecord record_before = *tree.node_record(at(tree, "many"));

    tree.set_measure(Measure::Allocated);
    EXPECT_EQ(tree.arena_size(), arena);  // no walk, no new nodes
    EXPECT_EQ(test::check_invariants(tree, true), before);
    EXPECT_EQ(tree.name(tree.children(0).back()), "sparse");
    const NodeRecord record_after = *tree.node_record(at(tree, "many"));
    EXPECT_EQ(record_after.id, record_before.id);
    EXPECT_EQ(record_after.allocated, record_before.allocated);

    // Pages in either order, whichever the tree keeps.
    const ChildPage by_size = tree.children_page(0, 0, Measure::Size);
    const ChildPage by_disk = tree.children_page(0, 0, Measure::Allocated);
    ASSERT_FALSE(by_size.items.empty());
    EXPECT_EQ(by_size.items[0].name, "sparse");
    EXPECT_EQ(by_disk.items.back().name, "sparse");
    for (std::size_t i = 1; i < by_disk.items.size(); ++i)
        EXPECT_GE(by_disk.items[i - 1].allocated, by_disk.items[i].allocated);

    // Changes made under the other measure keep its order.
    write_file(t.path("data/grown"), 2 << 20);
    Progress p;
    ASSERT_TRUE(tree.rescan_subtree(at(tree, "data"), p).has_value());
    EXPECT_EQ(tree.name(tree.children(0)[0]), "data");
    EXPECT_EQ(test::check_invariants(tree, false), "");

    tree.set_measure(Measure::Size);
    EXPECT_EQ(tree.name(tree.children(0)[0]), "sparse");
    EXPECT_EQ(test::check_invariants(tree, false), "");
}

}  // namespace
}  // namespace qd::scan
