// The running scan's view while the walk goes on, slowed by the debug builds' pause hook: the
// top-level folders' totals grow and each is marked until its walk ends.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "scan/tree.h"
#include "support/env_guard.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

using namespace std::chrono_literals;

const PartialTree::Item* find(const PartialTree::Snapshot& s, std::string_view name) {
    for (const auto& item : s.items)
        if (item.name == name) return &item;
    return nullptr;
}

TEST(PartialTreeLive, TotalsGrowAndFoldersAreMarkedUntilTheirWalkEnds) {
#ifdef NDEBUG
    GTEST_SKIP() << "the walk's pause hook exists in debug builds only";
#endif
    test::TempTree tree;
    // Twelve nested folders, each with a file: at 30 ms a listing, a walk of several tenths of a
    // second that cannot go faster than one listing after another.
    tree.chain("slow", 12, "d", 1000).file("quick/x", 10).file("top", 5);
    for (int depth = 1; depth <= 12; ++depth) {
        std::string rel = "slow";
        for (int i = 0; i < depth; ++i) rel += "/d";
        tree.file(rel + "/f", 100);
    }
    test::EnvGuard env;
    env.set("QUENDRILE_TEST_WALK_PAUSE_US", "30000");
    Progress progress;
    auto walk = std::async(std::launch::async, [&] { return scan_folder(tree.root(), progress); });

    bool seen_partly = false, seen_quick_done = false;
    std::uint64_t last_size = 0;
    while (walk.wait_for(5ms) != std::future_status::ready) {
        const PartialTree::Snapshot s = progress.partial.snapshot(100);
        if (!s.started) continue;
        const PartialTree::Item* slow = find(s, "slow");
        ASSERT_NE(slow, nullptr);
        EXPECT_GE(slow->size, last_size) << "a folder's total never shrinks";
        last_size = slow->size;
        if (slow->scanning && slow->size > 0 && slow->size < 1000 + 12 * 100) seen_partly = true;
        const PartialTree::Item* quick = find(s, "quick");
        if (slow->scanning && quick && !quick->scanning && quick->size == 10) seen_quick_done = true;
        // The scanned folder's own file is known from its listing on.
        const PartialTree::Item* top = find(s, "top");
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(top->size, 5u);
    }
    ASSERT_TRUE(walk.get());
    EXPECT_TRUE(seen_partly) << "the slow folder was seen with part of its total";
    EXPECT_TRUE(seen_quick_done) << "a folder that is done is marked so while others go on";
    const PartialTree::Snapshot end = progress.partial.snapshot(100);
    const PartialTree::Item* slow = find(end, "slow");
    ASSERT_NE(slow, nullptr);
    EXPECT_FALSE(slow->scanning);
    EXPECT_EQ(slow->size, 1000u + 12 * 100);
    EXPECT_EQ(slow->dirs, 12u);
    EXPECT_GT(progress.partial.allocated(), 0u);
}

}  // namespace
}  // namespace qd::scan
