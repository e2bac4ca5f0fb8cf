// The walker over real folders, on a one-worker pool and on the default pool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "scan/tree.h"
#include "support/child.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

using test::Facts;
using test::TempTree;

constexpr std::int64_t k2024 = 1704067200000;  // 2024-01-01T00:00:00Z

// The default pool widened from the start, as the walk widens it on a cold disk.
constexpr int kWidePool = -100;

class Walker : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override { set_walk_widening(Widening::OnDiskReads); }
    std::expected<ScanTree, ScanError> scan(const std::string& path, Progress& p) {
        const bool wide = GetParam() == kWidePool;
        set_walk_widening(wide ? Widening::Always : Widening::OnDiskReads);
        return test::in_pool(wide ? tbb::task_arena::automatic : GetParam(), [&] { return scan_folder(path, p); });
    }
};

INSTANTIATE_TEST_SUITE_P(Pools, Walker, ::testing::Values(1, tbb::task_arena::automatic, kWidePool),
                         [](const auto& info) {
                             return "pool_" + (info.param == kWidePool ? "wide" : test::pool_name(info.param));
                         });

TEST_P(Walker, SumsSizesFilesAndFolders) {
    TempTree t;
    t.file("a/x", 5).file("a/b/y", 7).file("z", 11).file("only/sub/five", 5).dir("empty");
    Progress p;
    auto tree = scan(t.root(), p);
    ASSERT_TRUE(tree.has_value());
    const std::map<std::string, Facts> want{
        {"", {28, 4, 5, true, false, t.root()}},
        {"a", {12, 2, 1, true, false, "a"}},
        {"a/x", {5, 1, 0, false, false, "x"}},
        {"a/b", {7, 1, 0, true, false, "b"}},
        {"a/b/y", {7, 1, 0, false, false, "y"}},
        {"z", {11, 1, 0, false, false, "z"}},
        {"only", {5, 1, 1, true, false, "only"}},
        {"only/sub", {5, 1, 0, true, false, "sub"}},
        {"only/sub/five", {5, 1, 0, false, false, "five"}},
        {"empty", {0, 0, 0, true, false, "empty"}},
    };
    EXPECT_EQ(test::facts_by_path(*tree), want);
    EXPECT_EQ(test::check_invariants(*tree, true), "");
    // The counters end equal to the tree; dirs also counts the scanned folder.
    EXPECT_EQ(p.files.load(), 4u);
    EXPECT_EQ(p.dirs.load(), 6u);
    EXPECT_EQ(p.bytes.load(), 28u);
    const std::string current = p.current_text();
    EXPECT_EQ(current.rfind(t.root(), 0), 0u) << current;
    EXPECT_TRUE(std::filesystem::is_directory(current)) << current;
    EXPECT_FALSE(p.stop.load());
}

#ifndef _WIN32  // links made by the tests themselves (the Windows walk's own are in win32/)
TEST_P(Walker, LinksContributeNothing) {
    TempTree outside;
    outside.file("big", 1 << 20);
    TempTree t;
    t.file("real", 100)
        .file("d/f", 50)
        .symlink("to_file", "real")
        .symlink("to_dir", "d")
        .symlink("dangling", "nowhere")
        .symlink("to_outside", outside.root())
        .symlink("d/up", "..")
        .symlink("d/abs_file", t.path("real"));
    Progress p;
    auto tree = scan(t.root(), p);
    ASSERT_TRUE(tree.has_value());
    const std::map<std::string, Facts> want{
        {"", {150, 2, 1, true, false, t.root()}},
        {"real", {100, 1, 0, false, false, "real"}},
        {"d", {50, 1, 0, true, false, "d"}},
        {"d/f", {50, 1, 0, false, false, "f"}},
    };
    EXPECT_EQ(test::facts_by_path(*tree), want);
    EXPECT_EQ(p.files.load(), 2u);
    EXPECT_EQ(p.dirs.load(), 2u);
    EXPECT_EQ(p.bytes.load(), 150u);
}

TEST_P(Walker, ScannedFolderGivenAsLinkIsFollowed) {
    TempTree t;
    t.file("target/x", 9).file("target/sub/y", 4).symlink("link", "target");
    Progress p;
    const std::string link = t.path("link");
    auto tree = scan(link, p);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->root_path(), link);
    EXPECT_EQ(tree->name(0), link);
    EXPECT_EQ(tree->node(0).size, 13u);
    EXPECT_EQ(tree->node(0).files, 2u);
    EXPECT_EQ(tree->node(0).dirs, 1u);
    EXPECT_EQ(tree->path_of(*test::find(*tree, "sub/y")), link + "/sub/y");
}
#endif

TEST_P(Walker, EmptyFolderIsOneNode) {
    TempTree t;
    Progress p;
    auto tree = scan(t.root(), p);
    ASSERT_TRUE(tree.has_value());
    ASSERT_EQ(tree->arena_size(), 1u);
    const auto r = tree->node_record(0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, 0u);
    EXPECT_FALSE(r->parent_id.has_value());
    EXPECT_TRUE(r->is_dir);
    EXPECT_EQ(r->size + r->files + r->dirs, 0u);
    EXPECT_FALSE(r->modified.has_value());
    EXPECT_FALSE(r->has_children);
    EXPECT_FALSE(r->error);
    EXPECT_EQ(p.dirs.load(), 1u);
    EXPECT_EQ(p.files.load(), 0u);
}

TEST_P(Walker, SpecialAndSparseFilesCountWithTheirLength) {
    TempTree t;
    t.file("big", 5368709120ull);
    if (test::kLinksAndPipes) t.fifo("pipe");
    ASSERT_LT(test::allocated_bytes(t.path("big")), 5368709120ull) << "not sparse";
    Progress p;
    auto tree = scan(t.root(), p);
    ASSERT_TRUE(tree.has_value());
    std::map<std::string, Facts> want{
        {"", {5368709120ull, 1, 0, true, false, t.root()}},
        {"big", {5368709120ull, 1, 0, false, false, "big"}},
    };
    if (test::kLinksAndPipes) {
        want.at("").files = 2;
        want.emplace("pipe", Facts{0, 1, 0, false, false, "pipe"});
    }
    EXPECT_EQ(test::facts_by_path(*tree), want);
    EXPECT_EQ(p.bytes.load(), 5368709120ull);
}

TEST_P(Walker, ModifiedTimes) {
    TempTree t;
    t.file("old/a", 1, -86400000)  // 1969-12-31
        .file("old/b", 1, -1)      // one millisecond before the epoch
        .file("mixed/a", 1, -5000)
        .file("mixed/new", 1, k2024)
        .file("precise/f", 1, k2024 + 123)
        .file("epoch/f", 1, 0)
        .dir("nested/inner")
        .file("nested/inner/old", 1, -2000)
        .dir("empty");
    // A folder's own time stamp plays no part.
    t.set_mtime("empty", k2024).set_mtime("old", k2024);
    Progress p;
    auto tree = scan(t.root(), p);
    ASSERT_TRUE(tree.has_value());
    struct Case {
        const char* rel;
        std::optional<std::int64_t> modified;
    };
    for (const Case& c : std::initializer_list<Case>{{"old/a", {}},
                                                     {"old/b", {}},
                                                     {"old", {}},
                                                     {"mixed", k2024},
                                                     {"mixed/a", {}},
                                                     {"precise/f", k2024 + 123},
                                                     {"precise", k2024 + 123},
                                                     {"epoch/f", 0},
                                                     {"nested", {}},
                                                     {"empty", {}},
                                                     {"", k2024 + 123}}) {
        const auto id = test::find(*tree, c.rel);
        ASSERT_TRUE(id.has_value()) << c.rel;
        EXPECT_EQ(tree->node_record(*id)->modified, c.modified) << c.rel;
    }
    EXPECT_EQ(test::check_invariants(*tree, true), "");
}

// Big enough that its entries are queried in batches on the pool, not all by the lister: after
// the listing only (2500), exactly the batches that go out while the folder is still listed
// (3072 = 1024 + 2048), and both with a remainder (7173).
TEST_P(Walker, WideFolderWithFoldersAndLinksAmongTheFiles) {
    for (const std::size_t n : {2500, 3072, 7173}) {
        SCOPED_TRACE(n);
        TempTree t;
        constexpr auto size_of = [](std::size_t i) -> std::uint64_t { return i % 7 + i / 1000 * 10; };
        t.many_files("w", n, "f", size_of);
        std::uint64_t want_size = 0;
        for (std::size_t i = 0; i < n; ++i) want_size += size_of(i);
        for (int i = 0; i < 3; ++i) t.file("w/sub" + std::to_string(i) + "/g", 1000);
        if (test::kLinksAndPipes)
            for (int i = 0; i < 5; ++i) t.symlink("w/link" + std::to_string(i), "f000001");
        Progress p;
        auto tree = scan(t.root(), p);
        ASSERT_TRUE(tree.has_value());
        const auto w = test::find(*tree, "w");
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(tree->children(*w).size(), n + 3);
        EXPECT_EQ(tree->node(*w).size, want_size + 3000);
        EXPECT_EQ(tree->node(*w).files, n + 3);
        EXPECT_EQ(tree->node(*w).dirs, 3u);
        EXPECT_EQ(p.files.load(), n + 3);
        EXPECT_EQ(p.bytes.load(), want_size + 3000);
        EXPECT_EQ(p.dirs.load(), 5u);
        // Every file is there under its own name with its own size, wherever its batch went.
        std::size_t matched = 0;
        for (const NodeId c : tree->children(*w)) {
            const std::string_view name = tree->name(c);
            if (name.substr(0, 3) == "sub") continue;
            const std::size_t i = std::stoul(std::string(name.substr(1)));
            EXPECT_EQ(tree->node(c).size, size_of(i)) << name;
            ++matched;
        }
        EXPECT_EQ(matched, n);
        EXPECT_EQ(test::check_invariants(*tree, true), "");
    }
}

// Enough folders and files that the walk's records fill many blocks of memory, which the tree's
// builder gives back while it still reads others: every item must come out whole.
TEST_P(Walker, TreeOfManyBlocksComesOutWhole) {
    TempTree t;
    std::map<std::string, Facts> want;
    Facts root{0, 0, 0, true, false, t.root()};
    std::uint64_t n = 0;
    for (int d = 0; d < 40; ++d) {
        const std::string top = "d" + std::to_string(d);
        Facts top_facts{0, 0, 0, true, false, top};
        for (int s = 0; s < 60; ++s) {
            const std::string sub = top + "/s" + std::to_string(s);
            Facts sub_facts{0, 0, 0, true, false, "s" + std::to_string(s)};
            for (int f = 0; f < 3 + s % 4; ++f) {
                const std::string name = "f" + std::to_string(f);
                const std::uint64_t size = ++n * 7919 % 10007;
                t.file(sub + "/" + name, size);
                want[sub + "/" + name] = {size, 1, 0, false, false, name};
                sub_facts.size += size;
                sub_facts.files += 1;
            }
            want[sub] = sub_facts;
            top_facts.size += sub_facts.size;
            top_facts.files += sub_facts.files;
            top_facts.dirs += 1;
        }
        want[top] = top_facts;
        root.size += top_facts.size;
        root.files += top_facts.files;
        root.dirs += top_facts.dirs + 1;
    }
    want[""] = root;
    Progress p;
    auto tree = scan(t.root(), p);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(test::facts_by_path(*tree), want);
    EXPECT_EQ(test::check_invariants(*tree, true), "");
}

TEST_P(Walker, StopBeforeStartCancelsWithoutEnteringAnything) {
    TempTree t;
    t.file("a/x", 5);
    Progress p;
    p.stop = true;
    auto tree = scan(t.root(), p);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error(), ScanError::Cancelled);
    EXPECT_EQ(to_string(tree.error()), "Cancelled");
    EXPECT_EQ(p.dirs.load(), 0u);
    EXPECT_EQ(p.files.load(), 0u);
}

TEST_P(Walker, StopDuringScanCancels) {
    TempTree t(test::memory_tmp_base());
#ifdef _WIN32
    constexpr int kDepth = 300;  // Wine's file layer pays for every level of a deep path
#else
    constexpr int kDepth = 3000;
#endif
    t.chain("", kDepth, "d", 1);
    // Stop once the walk is under way; a try only counts when folders were still left to enter.
    for (int attempt = 0; attempt < 5; ++attempt) {
        Progress p;
        std::atomic<std::uint64_t> dirs_at_stop{0};
        std::thread stopper([&] {
            while (p.dirs.load() < 20) std::this_thread::yield();
            dirs_at_stop = p.dirs.load();
            p.stop = true;
        });
        auto tree = scan(t.root(), p);
        if (!p.stop.load()) p.stop = true;  // the walk ended before the stopper saw it start
        stopper.join();
        if (dirs_at_stop.load() >= kDepth + 1) continue;
        ASSERT_FALSE(tree.has_value());
        EXPECT_EQ(tree.error(), ScanError::Cancelled);
        EXPECT_LT(p.dirs.load(), static_cast<std::uint64_t>(kDepth + 1));
        return;
    }
    GTEST_SKIP() << "the walk always finished before it could be stopped";
}

// A cancel that comes once the walk is done is seen by the build of the tree, which gives up
// well before its end (it looks every few thousand items), whatever the pool.
TEST_P(Walker, StopSeenByTheBuildGivesTheTreeUp) {
    TempTree t(test::memory_tmp_base());
    for (int d = 0; d < 30; ++d)
        for (int f = 0; f < 300; ++f) t.file("d" + std::to_string(d) + "/f" + std::to_string(f), f + 1);
    const auto walk = [&] {
        Progress p;
        return test::in_pool(GetParam() == kWidePool ? tbb::task_arena::automatic : GetParam(),
                             [&] { return walk_dir(t.root(), t.root(), p); });
    };
    const std::atomic<bool> cancelled{true}, running{false};
    auto given_up = build_tree(t.root(), walk(), cancelled);
    ASSERT_FALSE(given_up.has_value());
    EXPECT_EQ(given_up.error(), ScanError::Cancelled);
    auto whole = build_tree(t.root(), walk(), running);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->node(0).files, 9000u);
    EXPECT_EQ(test::check_invariants(*whole, true), "");
}

TEST_P(Walker, TargetThatIsNotAFolder) {
    TempTree t;
    t.file("file", 3);
    std::vector<std::string> rels{"file", "missing"};
    if (test::kLinksAndPipes) {
        t.symlink("to_file", "file").symlink("dangling", "nowhere");
        rels.insert(rels.end(), {"to_file", "dangling"});
    }
    for (const std::string& rel : rels) {
        Progress p;
        auto tree = scan(t.path(rel), p);
        ASSERT_FALSE(tree.has_value()) << rel;
        EXPECT_EQ(tree.error(), ScanError::NotADirectory) << rel;
        EXPECT_EQ(p.dirs.load(), 0u) << rel;
    }
    EXPECT_EQ(to_string(ScanError::NotADirectory), "NotADirectory");
}

#ifndef _WIN32  // owners and modes by number
// --- Unreadable folders: root reads mode-000 folders, so this part runs as nobody. ---------

// args: folder to scan. Prints one "node.<path>=size files dirs error" line per node and the
// progress counters, for a one-worker and the default pool.
int scan_as_nobody(const std::vector<std::string>& args) {
    if (std::string why = test::drop_root(); !why.empty()) {
        std::printf("skip=cannot leave root: %s\n", why.c_str());
        return 0;
    }
    if (test::permissions_enforced() == false) {
        std::printf("skip=a mode-000 folder can still be read\n");
        return 0;
    }
    for (int pool : {1, int(tbb::task_arena::automatic)}) {
        const std::string tag = test::pool_name(pool);
        Progress p;
        auto tree = test::in_pool(pool, [&] { return scan_folder(args.at(0), p); });
        if (!tree) {
            std::printf("%s.result=%s\n", tag.c_str(), std::string(to_string(tree.error())).c_str());
            continue;
        }
        for (const auto& [rel, f] : test::facts_by_path(*tree))
            std::printf("%s.node.%s=%llu %llu %llu %d\n", tag.c_str(), rel.c_str(),
                        (unsigned long long)f.size, (unsigned long long)f.files,
                        (unsigned long long)f.dirs, int(f.error));
        std::printf("%s.progress=%llu %llu %llu\n", tag.c_str(),
                    (unsigned long long)p.files.load(), (unsigned long long)p.dirs.load(),
                    (unsigned long long)p.bytes.load());
        std::printf("%s.invariants=%s\n", tag.c_str(),
                    test::check_invariants(*tree, true).empty() ? "ok" : "broken");
    }
    return 0;
}
QD_CHILD_JOB("scan_as_nobody", scan_as_nobody);

// An unreadable folder is an empty error entry, and every folder above it carries the flag too:
// their totals leave out whatever it holds.
TEST(WalkerUnreadable, FolderThatDeniesListingIsAnEmptyErrorEntryFlaggedUpToTheRoot) {
    TempTree t;
    t.file("ok/f", 5).file("locked/inner/x", 7).file("locked/y", 3).file("top", 2);
    t.file("mid/in/shut/z", 4).file("mid/in/open/w", 6);
    t.chown_all(65534, 65534).chmod("", 0755).chmod("locked", 0).chmod("mid/in/shut", 0);
    const auto r = test::run_child_job("scan_as_nobody", {t.root()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (r.has("skip")) GTEST_SKIP() << r.get("skip");
    for (const std::string tag : {"1", "default"}) {
        SCOPED_TRACE("pool " + tag + "\n" + r.output);
        EXPECT_EQ(r.get(tag + ".node."), "13 3 6 1");
        EXPECT_EQ(r.get(tag + ".node.locked"), "0 0 0 1");
        EXPECT_EQ(r.get(tag + ".node.ok"), "5 1 0 0");
        EXPECT_FALSE(r.has(tag + ".node.locked/y"));
        EXPECT_EQ(r.get(tag + ".node.mid"), "6 1 3 1");
        EXPECT_EQ(r.get(tag + ".node.mid/in"), "6 1 2 1");
        EXPECT_EQ(r.get(tag + ".node.mid/in/shut"), "0 0 0 1");
        EXPECT_EQ(r.get(tag + ".node.mid/in/open"), "6 1 0 0");
        // Each unreadable folder is entered once: root, ok, locked, mid, in, shut, open.
        EXPECT_EQ(r.get(tag + ".progress"), "3 7 13");
        EXPECT_EQ(r.get(tag + ".invariants"), "ok");
    }
}

TEST(WalkerUnreadable, UnreadableScanTargetIsAnErrorRoot) {
    TempTree t;
    t.file("x", 5).chown_all(65534, 65534).chmod("", 0);
    const auto r = test::run_child_job("scan_as_nobody", {t.root()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (r.has("skip")) GTEST_SKIP() << r.get("skip");
    for (const std::string tag : {"1", "default"}) {
        SCOPED_TRACE("pool " + tag + "\n" + r.output);
        // The folder test passes (its attributes can be read), the listing does not.
        EXPECT_EQ(r.get(tag + ".node."), "0 0 0 1");
        EXPECT_EQ(r.get(tag + ".progress"), "0 1 0");
    }
}
#endif

// Each scan and rescan command walks on a thread of its own that ends right after. The walks
// here are the first use of the pool in this process, and every thread that used it ends, so
// the pool must outlive them all: a hang in such an end was seen on Windows. A hang fails the
// test at once rather than at the test runner's time limit.
TEST(WalkerThreads, WalksFromThreadsThatEndOneAfterAnother) {
    TempTree t;
    t.file("a/x", 5).file("a/b/y", 7).file("z", 11);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) {
            std::fprintf(stderr, "the walks hung\n");
#ifdef _WIN32
            // Ending normally would wait for the hung thread's exit.
            TerminateProcess(GetCurrentProcess(), 1);
#endif
            std::_Exit(1);
        }
    });
    int failed = 0;
    for (int i = 0; i < 300; ++i) {
        std::thread walk([&] {
            Progress p;
            auto tree = scan_folder(t.root(), p);
            if (!tree || tree->node(0).size != 23) ++failed;
        });
        walk.join();
    }
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace qd::scan
