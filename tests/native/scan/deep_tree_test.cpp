// Very deep trees: paths far beyond the system's path limit.

#include <gtest/gtest.h>

#include <utility>

#include "platform/path.h"
#include "scan/tree.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"
#include "support/tree_shape.h"

namespace qd::scan {
namespace {

using test::TempTree;

// 5000 nested folders make paths far longer than 4096 bytes.
constexpr int kDepth = 5000;
constexpr std::uint64_t kLeaf = 42;

using test::shape_of;
using Shape = test::TreeShape;

// The suite runs with a single-thread pool and with the default-sized arena, so both serial and
// parallel walks meet the deep chain.
class Deep : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Pools, Deep, ::testing::Values(1, tbb::task_arena::automatic),
                         [](const auto& info) { return "pool_" + test::pool_name(info.param); });

TEST_P(Deep, ChainFarBeyondThePathLimitIsComplete) {
    TempTree t(test::memory_tmp_base());
    t.chain("", kDepth, "level", kLeaf);
    Progress p;
    auto tree = test::in_pool(GetParam(), [&] { return scan_folder(t.root(), p); });
    ASSERT_TRUE(tree.has_value());
    const Node& root = tree->node(0);
    EXPECT_EQ(root.size, kLeaf);
    EXPECT_EQ(root.files, 1u);
    EXPECT_EQ(root.dirs, static_cast<std::uint64_t>(kDepth));
    // Progress counts the scanned folder too, so it is one more than the folders below it.
    EXPECT_EQ(p.dirs.load(), static_cast<std::uint64_t>(kDepth + 1));
    const Shape s = shape_of(*tree);
    EXPECT_EQ(s.depth, static_cast<std::size_t>(kDepth + 1));
    EXPECT_EQ(s.errors, 0u);
    EXPECT_TRUE(s.deepest_is_file);
    EXPECT_EQ(s.deepest_size, kLeaf);
    EXPECT_EQ(test::check_invariants(*tree, true), "");

    // Pre-order numbering puts the chain at ids 0..kDepth and the leaf after it.
    const auto leaf_path = tree->path_of(kDepth + 1);
    ASSERT_TRUE(leaf_path.has_value());
    // Each of the 5000 levels adds at least a separator and "level", six characters, so the path
    // has at least 30000 characters, more than 24576.
    EXPECT_GT(leaf_path->size(), 4096u * 6);
    const char sep = platform::path::separator();
    EXPECT_TRUE(leaf_path->ends_with(std::string(1, sep) + "level" + sep + "leaf")) << *leaf_path;

    // A folder deep below the path limit can still be rescanned by its path.
    const NodeId deep = kDepth - 10;
    ASSERT_GT(tree->path_of(deep)->size(), 4096u);
    Progress again;
    auto r = test::in_pool(GetParam(), [&] { return tree->rescan_subtree(deep, again); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(again.dirs.load(), 11u);
    EXPECT_EQ(tree->node(deep).files, 1u);
    EXPECT_EQ(tree->node(0).size, kLeaf);
    EXPECT_EQ(tree->node(0).dirs, static_cast<std::uint64_t>(kDepth));
    EXPECT_EQ(test::check_invariants(*tree, false), "");
}

}  // namespace
}  // namespace qd::scan
