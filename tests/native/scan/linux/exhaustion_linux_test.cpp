// Scans that run short of descriptors to open folders with (a low RLIMIT_NOFILE, a thread that
// takes every free one, the user nobody): none may end in a silently wrong total.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "scan/tree.h"
#include "support/child.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

using test::TempTree;

constexpr int kDefaultPool = tbb::task_arena::automatic;
constexpr int kWidePool = -100;  // the default pool, widened as for a cold disk

int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

bool lower_file_limit(rlim_t to) {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    rl.rlim_cur = to;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

std::string facts_text(const test::Facts& f) {
    return std::to_string(f.size) + " " + std::to_string(f.files) + " " + std::to_string(f.dirs) +
           " " + std::to_string(int(f.error));
}

std::size_t error_count(const ScanTree& t) {
    std::size_t n = 0;
    for (const auto& [rel, f] : test::facts_by_path(t)) n += f.error ? 1 : 0;
    return n;
}

// Deeper and wider than the descriptor limits tried below: a chain of 40 folders with a sibling
// at every level, 30 folders of three subfolders each, and one folder big enough that its files
// are queried in batches, sent out while it is still listed, when its handle can be kept.
void build_crowded_tree(TempTree& t) {
    t.chain_with_siblings("deep", 40, "d", "s", 42);
    for (int i = 0; i < 30; ++i) {
        const std::string w = "wide/w" + std::to_string(i);
        for (int j = 0; j < 3; ++j) t.file(w + "/sub" + std::to_string(j) + "/f", i * 3 + j);
        t.file(w + "/g", 1000 + i);
    }
    t.many_files("many", 5200, "f", [](std::size_t i) -> std::uint64_t { return i % 11; });
    t.file("many/sub/x", 7);
}

// --- Few descriptors -----------------------------------------------------------------------

// args: folder, limit. Scans once with the limit as it is, then lowers the soft open-file limit
// and scans on a one-worker and the default pool, and on the default pool widened for a cold
// disk from the start; reports whether each tree equals the first.
int scan_at_limit(const std::vector<std::string>& args) {
    const auto full = test::in_pool(kDefaultPool, [&] { return test::scan_tree(args.at(0)); });
    const auto want = test::facts_by_path(full);
    if (!lower_file_limit(std::stoul(args.at(1)))) {
        std::printf("skip=cannot lower the open-file limit\n");
        return 0;
    }
    std::printf("spare=%zu\n", platform::spare_handles());
    for (int pool : {1, kDefaultPool, kWidePool}) {
        const std::string tag = pool == kWidePool ? "wide" : test::pool_name(pool);
        Progress p;
        set_walk_widening(pool == kWidePool ? Widening::Always : Widening::OnDiskReads);
        const int before = open_fds();
        auto tree = test::in_pool(pool == kWidePool ? kDefaultPool : pool, [&] { return scan_folder(args.at(0), p); });
        const int after = open_fds();
        set_walk_widening(Widening::OnDiskReads);
        if (!tree) {
            std::printf("%s.result=%s\n", tag.c_str(), std::string(to_string(tree.error())).c_str());
            continue;
        }
        const auto got = test::facts_by_path(*tree);
        std::printf("%s.same=%s\n", tag.c_str(), got == want ? "yes" : "no");
        for (const auto& [rel, f] : want) {
            const auto it = got.find(rel);
            if (it == got.end() || it->second != f) {
                std::printf("%s.first_difference=%s: %s instead of %s\n", tag.c_str(), rel.c_str(),
                            it == got.end() ? "missing" : facts_text(it->second).c_str(),
                            facts_text(f).c_str());
                break;
            }
        }
        std::printf("%s.errors=%zu\n", tag.c_str(), error_count(*tree));
        std::printf("%s.progress=%llu %llu %llu\n", tag.c_str(), (unsigned long long)p.files.load(),
                    (unsigned long long)p.dirs.load(), (unsigned long long)p.bytes.load());
        std::printf("%s.leaked_fds=%d\n", tag.c_str(), after - before);
        const std::string bad = test::check_invariants(*tree, true);
        std::printf("%s.invariants=%s\n", tag.c_str(), bad.empty() ? "ok" : bad.c_str());
    }
    const Node& root = full.node(0);
    std::printf("want.progress=%llu %llu %llu\n", (unsigned long long)root.files,
                (unsigned long long)root.dirs + 1, (unsigned long long)root.size);
    return 0;
}
QD_CHILD_JOB("scan_at_limit", scan_at_limit);

TEST(FewDescriptors, ScanUnderASmallOpenFileLimitIsCompleteAndUnflagged) {
    TempTree t;
    build_crowded_tree(t);
    for (const char* limit : {"16", "24"}) {
        const auto r = test::run_child_job("scan_at_limit", {t.root(), limit});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        if (r.has("skip")) GTEST_SKIP() << r.get("skip");
        for (const std::string tag : {"1", "default", "wide"}) {
            SCOPED_TRACE("limit " + std::string(limit) + ", pool " + tag + "\n" + r.output);
            EXPECT_EQ(r.get(tag + ".same"), "yes");
            EXPECT_EQ(r.get(tag + ".errors"), "0");
            EXPECT_EQ(r.get(tag + ".progress"), r.get("want.progress"));
            EXPECT_EQ(r.get(tag + ".leaked_fds"), "0");
            EXPECT_EQ(r.get(tag + ".invariants"), "ok");
        }
    }
}

// Takes every descriptor the process may still open but `leave`; gives them back on
// destruction.
struct Hog {
    std::vector<int> fds;
    explicit Hog(int leave) {
        for (int fd; (fd = dup(0)) >= 0;) fds.push_back(fd);
        for (int i = 0; i < leave && !fds.empty(); ++i) {
            close(fds.back());
            fds.pop_back();
        }
    }
    ~Hog() {
        for (int fd : fds) close(fd);
    }
};

// args: folder. With two descriptors left, the scanned folder's handle and one more fit, but a
// folder two levels down can only be reached by holding three. Prints every node.
int scan_with_two_left(const std::vector<std::string>& args) {
    // Warm the pools up first, so nothing of theirs wants a descriptor during the scans.
    for (int pool : {1, kDefaultPool}) test::in_pool(pool, [&] { return test::scan_tree(args.at(0)); });
    if (!lower_file_limit(64)) {
        std::printf("skip=cannot lower the open-file limit\n");
        return 0;
    }
    for (int pool : {1, kDefaultPool}) {
        const std::string tag = test::pool_name(pool);
        std::expected<ScanTree, ScanError> tree;
        {
            Hog hog(2);
            std::printf("%s.spare=%zu\n", tag.c_str(), platform::spare_handles());
            Progress p;
            tree = test::in_pool(pool, [&] { return scan_folder(args.at(0), p); });
        }
        if (!tree) {
            std::printf("%s.result=%s\n", tag.c_str(), std::string(to_string(tree.error())).c_str());
            continue;
        }
        for (const auto& [rel, f] : test::facts_by_path(*tree))
            std::printf("%s.node.%s=%s\n", tag.c_str(), rel.c_str(), facts_text(f).c_str());
        const std::string bad = test::check_invariants(*tree, false);
        std::printf("%s.invariants=%s\n", tag.c_str(), bad.empty() ? "ok" : bad.c_str());
    }
    return 0;
}
QD_CHILD_JOB("scan_with_two_left", scan_with_two_left);

TEST(FewDescriptors, FolderThatCannotBeOpenedIsFlaggedWithEveryAncestor) {
    TempTree t;
    t.file("a/b/f", 9).file("c/f", 5);
    const auto r = test::run_child_job("scan_with_two_left", {t.root()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (r.has("skip")) GTEST_SKIP() << r.get("skip");
    for (const std::string tag : {"1", "default"}) {
        SCOPED_TRACE("pool " + tag + "\n" + r.output);
        ASSERT_EQ(r.get(tag + ".spare"), "2");
        EXPECT_EQ(r.get(tag + ".node.a/b"), "0 0 0 1");
        EXPECT_FALSE(r.has(tag + ".node.a/b/f"));
        EXPECT_EQ(r.get(tag + ".node.a"), "0 0 1 1");
        EXPECT_EQ(r.get(tag + ".node.c"), "5 1 0 0");
        EXPECT_EQ(r.get(tag + ".node."), "5 1 3 1");
        EXPECT_EQ(r.get(tag + ".invariants"), "ok");
    }
}

// args: folder. Another thread keeps taking every free descriptor and giving them back while
// the walk runs, so opens fail at moments nobody chose. Whatever the walk could not open must
// show: every total that is not flagged equals the one of an undisturbed scan.
int scan_in_a_crowd(const std::vector<std::string>& args) {
    const auto full = test::in_pool(kDefaultPool, [&] { return test::scan_tree(args.at(0)); });
    const auto want = test::facts_by_path(full);
    if (!lower_file_limit(48)) {
        std::printf("skip=cannot lower the open-file limit\n");
        return 0;
    }
    for (int pool : {1, kDefaultPool}) {
        const std::string tag = test::pool_name(pool);
        for (int round = 0; round < 5; ++round) {
            Progress p;
            std::atomic<bool> done{false};
            const int before = open_fds();
            std::thread crowd([&] {
                while (p.dirs.load() == 0 && !done.load()) std::this_thread::yield();
                while (!done.load()) {
                    {
                        Hog hog(0);
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
            auto tree = test::in_pool(pool, [&] { return scan_folder(args.at(0), p); });
            done = true;
            crowd.join();
            const int after = open_fds();
            if (!tree) {
                std::printf("%s.result=%s\n", tag.c_str(), std::string(to_string(tree.error())).c_str());
                break;
            }
            std::string wrong;
            for (const auto& [rel, f] : test::facts_by_path(*tree)) {
                const auto it = want.find(rel);
                if (it == want.end())
                    wrong = rel + " is not in the undisturbed tree";
                else if (!f.error && f != it->second)
                    wrong = rel + ": " + facts_text(f) + " instead of " + facts_text(it->second);
                if (!wrong.empty()) break;
            }
            std::printf("%s.%d.flagged=%zu\n", tag.c_str(), round, error_count(*tree));
            if (!wrong.empty()) std::printf("%s.wrong=%s\n", tag.c_str(), wrong.c_str());
            if (after != before) std::printf("%s.leaked_fds=%d\n", tag.c_str(), after - before);
            const std::string bad = test::check_invariants(*tree, false);
            if (!bad.empty()) std::printf("%s.invariants=%s\n", tag.c_str(), bad.c_str());
        }
    }
    std::printf("done=yes\n");
    return 0;
}
QD_CHILD_JOB("scan_in_a_crowd", scan_in_a_crowd);

TEST(FewDescriptors, OpensRefusedAtRandomMomentsNeverLeaveAWrongUnflaggedTotal) {
    TempTree t(test::memory_tmp_base());
    build_crowded_tree(t);
    for (int i = 0; i < 40; ++i) t.chain("chains/c" + std::to_string(i), 25, "d", i);
    const auto r = test::run_child_job("scan_in_a_crowd", {t.root()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (r.has("skip")) GTEST_SKIP() << r.get("skip");
    SCOPED_TRACE(r.output);
    EXPECT_EQ(r.get("done"), "yes");
    for (const std::string tag : {"1", "default"}) {
        EXPECT_FALSE(r.has(tag + ".result"));
        EXPECT_FALSE(r.has(tag + ".wrong"));
        EXPECT_FALSE(r.has(tag + ".leaked_fds"));
        EXPECT_FALSE(r.has(tag + ".invariants"));
    }
}

// args: mode ("limit" or "nobody"), folder, then the program's options after the folder.
// Runs `quendrile --scan folder ...` with 16 open files allowed, or as the user nobody.
int run_scan_command(const std::vector<std::string>& args) {
    if (args.at(0) == "limit" && !lower_file_limit(16)) {
        std::printf("skip=cannot lower the open-file limit\n");
        return 0;
    }
    if (args.at(0) == "nobody") {
        if (std::string why = test::drop_root(); !why.empty()) {
            std::printf("skip=cannot leave root: %s\n", why.c_str());
            return 0;
        }
        if (!test::permissions_enforced()) {
            std::printf("skip=a mode-000 folder can still be read\n");
            return 0;
        }
    }
    std::vector<std::string> argv_s{QD_BINARY, "--scan", args.at(1)};
    argv_s.insert(argv_s.end(), args.begin() + 2, args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    execv(QD_BINARY, argv.data());
    std::printf("exec=failed\n");
    return 1;
}
QD_CHILD_JOB("run_scan_command", run_scan_command);

TEST(ScanCommand, SixteenOpenFilesGiveTheFullTotalsAndSaySoInJson) {
    TempTree t;
    build_crowded_tree(t);
    const ScanTree full = test::scan_tree(t.root());
    const Node& root = full.node(0);
    const auto r = test::run_child_job("run_scan_command", {"limit", t.root(), "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (r.has("skip")) GTEST_SKIP() << r.get("skip");
    const std::string totals = "\"size\":" + std::to_string(root.size) +
                               ",\"files\":" + std::to_string(root.files) +
                               ",\"dirs\":" + std::to_string(root.dirs) + ",";
    EXPECT_NE(r.output.find(totals), std::string::npos) << totals << "\n" << r.output;
    EXPECT_TRUE(r.output.ends_with(",\"incomplete\":false}\n")) << r.output;
}

TEST(ScanCommand, AFolderThatCannotBeReadMakesTheTotalIncomplete) {
    TempTree t;
    t.file("open/f", 5).file("shut/g", 7).chown_all(65534, 65534).chmod("", 0755).chmod("shut", 0);
    const auto text = test::run_child_job("run_scan_command", {"nobody", t.root()});
    ASSERT_EQ(text.exit_code, 0) << text.output;
    if (text.has("skip")) GTEST_SKIP() << text.get("skip");
    EXPECT_NE(text.output.find(t.root() + "\n5 B in 1 file and 2 folders, "), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(" on disk\nIncomplete: some folders could not be read; the "
                               "totals leave them out.\n\n"),
              std::string::npos)
        << text.output;
    const auto json = test::run_child_job("run_scan_command", {"nobody", t.root(), "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.output;
    EXPECT_NE(json.output.find("\"size\":5,\"files\":1,\"dirs\":2,"), std::string::npos)
        << json.output;
    EXPECT_TRUE(json.output.ends_with(",\"incomplete\":true}\n")) << json.output;

    // A scanned folder that cannot be read at all still says so in its header.
    t.chmod("", 0);
    const auto unreadable = test::run_child_job("run_scan_command", {"nobody", t.root()});
    EXPECT_NE(unreadable.output.find("0 B in 0 files and 0 folders (could not be read), 0 B on disk\nIncomplete"),
              std::string::npos)
        << unreadable.output;
}

}  // namespace
}  // namespace qd::scan
