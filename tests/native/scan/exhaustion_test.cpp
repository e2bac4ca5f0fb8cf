// Scans that run short of room in 64 bits for the sizes they add up: no silently wrong total.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "platform/fs.h"
#include "scan/tree.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

using test::TempTree;

constexpr int kDefaultPool = tbb::task_arena::automatic;

// --- Sizes past 64 bits --------------------------------------------------------------------

constexpr std::uint64_t kHuge = INT64_MAX;  // the longest a file can be: 8 EiB less one byte
constexpr std::uint64_t kTwoHuge = 2 * kHuge;  // 2^64 - 2: still exact

// Why `t` cannot hold sparse 8 EiB files, or nothing when it can.
std::string refuses_huge_files(TempTree& t) {
    try {
        t.file("probe", kHuge).remove("probe");
    } catch (const std::exception& e) {
        return std::string("the file system refuses an 8 EiB file: ") + e.what();
    }
    return {};
}

NodeId at(const ScanTree& t, std::string_view rel) {
    const auto id = test::find(t, rel);
    if (!id) throw std::runtime_error("no node at " + std::string(rel));
    return *id;
}

TEST(SaturatedSizes, SumsStopAtTheLargestValueInsteadOfWrapping) {
    // A memory file system takes files of any length; the others here stop near 16 TiB.
    if (test::memory_tmp_base().empty()) GTEST_SKIP() << "no memory file system";
    TempTree t(test::memory_tmp_base());
    if (const std::string why = refuses_huge_files(t); !why.empty()) GTEST_SKIP() << why;
    t.file("x", kHuge).file("y", kHuge).file("z", kHuge).file("d/a", kHuge).file("d/b", kHuge);
    for (int pool : {1, kDefaultPool}) {
        SCOPED_TRACE("pool " + test::pool_name(pool));
        Progress p;
        auto tree = test::in_pool(pool, [&] { return scan_folder(t.root(), p); });
        ASSERT_TRUE(tree.has_value());
        const std::map<std::string, test::Facts> want{
            {"", {kSaturated, 5, 1, true, false, t.root()}},
            {"x", {kHuge, 1, 0, false, false, "x"}},
            {"y", {kHuge, 1, 0, false, false, "y"}},
            {"z", {kHuge, 1, 0, false, false, "z"}},
            {"d", {kTwoHuge, 2, 0, true, false, "d"}},
            {"d/a", {kHuge, 1, 0, false, false, "a"}},
            {"d/b", {kHuge, 1, 0, false, false, "b"}},
        };
        EXPECT_EQ(test::facts_by_path(*tree), want);
        EXPECT_EQ(tree->node(at(*tree, "")).size, kSaturated);
        EXPECT_EQ(p.bytes.load(), kSaturated);
        EXPECT_EQ(test::check_invariants(*tree, true), "");
        // The largest child first, as everywhere.
        EXPECT_EQ(tree->name(tree->children(0)[0]), "d");
    }
}

TEST(SaturatedSizes, RemovalsAndRescansKeepTotalsSoundThroughTheLimit) {
    // A memory file system takes files of any length; the others here stop near 16 TiB.
    if (test::memory_tmp_base().empty()) GTEST_SKIP() << "no memory file system";
    TempTree t(test::memory_tmp_base());
    if (const std::string why = refuses_huge_files(t); !why.empty()) GTEST_SKIP() << why;
    t.file("d/a", kHuge).file("d/b", kHuge).file("d/c", kHuge).file("e/f", kHuge);
    ScanTree tree = test::scan_tree(t.root());
    const NodeId d = at(tree, "d");
    ASSERT_EQ(tree.node(d).size, kSaturated);
    ASSERT_EQ(tree.node(0).size, kSaturated);

    // Each step, then the sizes of d and of the root: from the tree, and after a fresh scan.
    struct Step {
        const char* what;
        void (*on_disk)(TempTree&);
        void (*in_tree)(ScanTree&);
        std::uint64_t d, root;
    };
    const Step steps[] = {
        {"removing one of d's three: d is summed again, the root is still past the limit",
         [](TempTree& tt) { tt.remove("d/c"); },
         [](ScanTree& s) { s.remove_subtree(at(s, "d/c")); }, kTwoHuge, kSaturated},
        {"removing e brings the root down to what is left",
         [](TempTree& tt) { tt.remove("e"); },
         [](ScanTree& s) { s.remove_subtree(at(s, "e")); }, kTwoHuge, kTwoHuge},
        {"a rescan that adds a file saturates both again",
         [](TempTree& tt) { tt.file("d/n", kHuge); },
         [](ScanTree& s) {
             Progress p;
             ASSERT_TRUE(s.rescan_subtree(at(s, "d"), p).has_value());
         },
         kSaturated, kSaturated},
        {"a rescan after two are gone brings both below the limit",
         [](TempTree& tt) { tt.remove("d/n").remove("d/a"); },
         [](ScanTree& s) {
             Progress p;
             ASSERT_TRUE(s.rescan_subtree(at(s, "d"), p).has_value());
         },
         kHuge, kHuge},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.on_disk(t);
        s.in_tree(tree);
        EXPECT_EQ(tree.node(d).size, s.d);
        EXPECT_EQ(tree.node(0).size, s.root);
        EXPECT_EQ(test::check_invariants(tree, false), "");
        EXPECT_EQ(test::facts_by_path(tree), test::facts_by_path(test::scan_tree(t.root())));
    }
}

}  // namespace
}  // namespace qd::scan
