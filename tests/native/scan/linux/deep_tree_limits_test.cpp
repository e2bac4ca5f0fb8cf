// Very deep trees scanned with few open files allowed (a soft RLIMIT_NOFILE of 256).

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "scan/tree.h"
#include "support/child.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"
#include "support/tree_shape.h"

namespace qd::scan {
namespace {

using test::TempTree;

// At 5000 levels the chain is far deeper than the 256 descriptors allowed, so a walk holding one
// open handle per level would run past the limit.
constexpr int kDepth = 5000;
constexpr std::uint64_t kLeaf = 42;

using test::shape_of;
using Shape = test::TreeShape;

// Counts the entries of /proc/self/fd, including those of the listing itself; that excess is the
// same on every call, so it cancels when two counts are subtracted.
int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// args: folder. Lowers the soft open-file limit to 256, then scans on a one-worker and the
// default pool and reports the tree's shape and the descriptors open before and after.
int scan_with_few_files(const std::vector<std::string>& args) {
    rlimit rl;
    // Only the soft limit changes; the hard limit read here is passed back unchanged, which
    // setrlimit accepts without privilege while 256 stays at or below it.
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 256;
    // A skip line with exit code 0 lets the parent test turn this into GTEST_SKIP rather than a
    // failure.
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        std::printf("skip=cannot lower the open-file limit\n");
        return 0;
    }
    // Re-read so the parent can check that the limit in force really is 256.
    getrlimit(RLIMIT_NOFILE, &rl);
    std::printf("limit=%llu\n", (unsigned long long)rl.rlim_cur);
    for (int pool : {1, int(tbb::task_arena::automatic)}) {
        const std::string tag = test::pool_name(pool);
        Progress p;
        // The two counts bracket only the scan, so their difference is what the scan left open.
        const int before = open_fds();
        const auto t0 = std::chrono::steady_clock::now();
        auto tree = test::in_pool(pool, [&] { return scan_folder(args.at(0), p); });
        const int after = open_fds();
        std::printf("%s.ms=%lld\n", tag.c_str(),
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count());
        // A failed scan prints its error and moves to the next pool; the parent then finds no
        // totals for that tag and its checks fail.
        if (!tree) {
            std::printf("%s.result=%s\n", tag.c_str(), std::string(to_string(tree.error())).c_str());
            continue;
        }
        const Shape s = shape_of(*tree);
        const Node& root = tree->node(0);
        std::printf("%s.totals=%llu %llu %llu\n", tag.c_str(), (unsigned long long)root.size,
                    (unsigned long long)root.files, (unsigned long long)root.dirs);
        std::printf("%s.shape=%zu %zu %llu %d\n", tag.c_str(), s.depth, s.errors,
                    (unsigned long long)s.deepest_size, int(s.deepest_is_file));
        std::printf("%s.leaked_fds=%d\n", tag.c_str(), after - before);
    }
    return 0;
}
QD_CHILD_JOB("scan_with_few_files", scan_with_few_files);

TEST(DeepLowFileLimit, ChainsComeOutCompleteUnder256OpenFiles) {
    struct Case {
        const char* what;
        bool siblings;
    };
    for (const Case c : {Case{"plain chain", false}, Case{"chain with a sibling per level", true}}) {
        SCOPED_TRACE(c.what);
        TempTree t(test::memory_tmp_base());
        if (c.siblings)
            t.chain_with_siblings("", kDepth, "d", "s", kLeaf);
        else
            t.chain("", kDepth, "d", kLeaf);
        const auto r = test::run_child_job("scan_with_few_files", {t.root()});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        if (r.has("skip")) GTEST_SKIP() << r.get("skip");
        ASSERT_EQ(r.get("limit"), "256");
        std::printf("%s: %s ms on one worker, %s ms on the default pool\n", c.what,
                    r.get("1.ms").c_str(), r.get("default.ms").c_str());
        // A plain chain holds 5000 folders below the root; a sibling at every level doubles that
        // to 10000.
        const std::uint64_t dirs = c.siblings ? 2 * kDepth : kDepth;
        for (const std::string tag : {"1", "default"}) {
            SCOPED_TRACE("pool " + tag + "\n" + r.output);
            EXPECT_EQ(r.get(tag + ".totals"), "42 1 " + std::to_string(dirs));
            // depth, folders turned into errors, size of the deepest item, it is a file
            EXPECT_EQ(r.get(tag + ".shape"), std::to_string(kDepth + 1) + " 0 42 1");
            EXPECT_EQ(r.get(tag + ".leaked_fds"), "0");
        }
    }
}

}  // namespace
}  // namespace qd::scan
