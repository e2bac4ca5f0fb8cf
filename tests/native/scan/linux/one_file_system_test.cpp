// Staying on one file system, across a memory file system mounted inside the scanned folder.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "scan/exclusions.h"
#include "scan/tree.h"
#include "support/child.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

scan::ScanTree scan_with(const std::string& path, bool one_fs) {
    auto rules = scan::WalkRules::make({{}, one_fs}, scan::NameCase::Sensitive);
    scan::Progress p;
    auto t = scan::scan_folder(path, p, *rules);
    if (!t) throw std::runtime_error("scan failed");
    return std::move(*t);
}

// In a mount namespace of its own, a memory file system mounted inside the tree: scanned with
// and without staying on one file system.
int scan_across_a_mount(const std::vector<std::string>& args) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("skip=no private mount namespace (%s)\n", std::strerror(errno));
        return 0;
    }
    const std::string& root = args.at(0);
    if (::mount("tmpfs", (root + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
        std::printf("skip=tmpfs could not be mounted (%s)\n", std::strerror(errno));
        return 0;
    }
    std::ofstream(root + "/mnt/inside.bin") << std::string(4000, 'x');
    for (const bool one_fs : {false, true}) {
        const scan::ScanTree tree = scan_with(root, one_fs);
        const auto mnt = test::find(tree, "mnt");
        const char* key = one_fs ? "one" : "any";
        std::printf("%s_size=%llu\n%s_mnt=%s\n%s_items=%llu\n", key, static_cast<unsigned long long>(tree.node(0).size),
                    key, !mnt ? "absent" : tree.node(*mnt).excluded() ? "excluded" : "walked", key,
                    static_cast<unsigned long long>(tree.node_record(0)->excluded_items.value_or(0)));
    }
    ::umount((root + "/mnt").c_str());
    return 0;
}
QD_CHILD_JOB("scan_across_a_mount", scan_across_a_mount);

TEST(ExcludedScan, StayingOnOneFileSystemShowsAMountInsideAsLeftOut) {
    test::TempTree t;
    t.file("here.bin", 10).dir("mnt");
    const test::ChildResult r = test::run_child_job("scan_across_a_mount", {t.root()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (r.has("skip")) GTEST_SKIP() << r.get("skip");
    // Mount points inside the tree are skipped by rule; staying on one file system lists them.
    EXPECT_EQ(r.get("any_size"), "10");
    EXPECT_EQ(r.get("any_mnt"), "absent");
    EXPECT_EQ(r.get("one_size"), "10");
    EXPECT_EQ(r.get("one_mnt"), "excluded");
    EXPECT_EQ(r.get("one_items"), "1");
}

}  // namespace
}  // namespace qd
