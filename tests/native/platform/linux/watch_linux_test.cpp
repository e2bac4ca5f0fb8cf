// Which watch a tree gets on Linux, and what it covers: per-folder watches while the tree fits
// within the limit, the file-system mark past it when the process may set one (these tests run
// as root), and the timed check for the folders beyond the limit when only per-folder watches
// may be used.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/watch.h"
#include "support/temp_tree.h"

namespace qd::platform {
namespace {

using namespace std::chrono_literals;
using Backend = WatchOptions::Backend;

// The fixture's five folders, parents first.
WatchFolders five() {
    return {{"", WatchFolder::kNoParent}, {"a", 0}, {"a/x", 1}, {"b", 0}, {"c", 0}};
}

TEST(WatchLinux, TheWatchFollowsTheTreesSize) {
    test::TempTree tree;
    tree.dir("a/x").dir("b").dir("c");
    struct Case {
        const char* what;
        WatchOptions options;
        std::string_view mechanism;
        WatchCoverage coverage;
    };
    const bool may_mark = ::geteuid() == 0;
    const Case cases[] = {
        {"fits within the limit", {}, "inotify", {5, 5}},
        {"past the limit", {.folder_limit = 2}, may_mark ? "fanotify" : "inotify", may_mark ? WatchCoverage{5, 5} : WatchCoverage{2, 5}},
        {"past the limit, folders only", {.backend = Backend::FolderWatches, .folder_limit = 2}, "inotify", {2, 5}},
        {"the mark asked for", {.backend = Backend::FileSystemMark}, may_mark ? "fanotify" : "inotify", {5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto watch = watch_tree(tree.root(), 5, five, WatchSink{[](std::string) {}, [] {}}, c.options);
        ASSERT_TRUE(watch.has_value()) << watch.error();
        EXPECT_EQ((*watch)->mechanism(), c.mechanism);
        EXPECT_EQ((*watch)->coverage().watched, c.coverage.watched);
        EXPECT_EQ((*watch)->coverage().folders, c.coverage.folders);
        EXPECT_FALSE((*watch)->coverage().local_changes_only) << "a local disk reports every change";
    }
}

TEST(WatchLinux, FoldersBeyondTheLimitAreCheckedByTime) {
    test::TempTree tree;
    tree.dir("a/x").dir("b").dir("c");
    std::mutex m;
    std::vector<std::string> changed;
    auto watch = watch_tree(tree.root(), 5, five,
                            WatchSink{[&](std::string f) {
                                          std::lock_guard l(m);
                                          changed.push_back(std::move(f));
                                      },
                                      [] {}},
                            {.backend = Backend::FolderWatches, .folder_limit = 2, .check_period = 100ms});
    ASSERT_TRUE(watch.has_value()) << watch.error();
    // "" and "a" are watched; "a/x" is checked by time.
    tree.file("a/x/new", 1);
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard l(m);
            if (std::find(changed.begin(), changed.end(), "a/x") != changed.end()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the timed check never saw a/x change";
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace
}  // namespace qd::platform
