// The log on Linux: its folder from XDG_STATE_HOME, HOME or TMPDIR, the fallbacks with the
// system's own reasons, a log folder that fills up, and a folder other users can write to.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/utf8.h"
#include "support/env_guard.h"
#include "support/log_check.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::expect_line;
using test::lines_of;
using test::LogTest;
using test::slurp;

TEST(LogFolder, FollowsTheEnvironmentOnEveryCall) {
    test::TempTree tmp;
    struct Case {
        const char* what;
        std::optional<std::string> xdg, home, tmpdir;
        std::string expected;  // relative to the fixture root
    };
    const std::string r = tmp.root();
    const std::vector<Case> cases = {
        {"state home", r + "/state", r + "/home", r + "/t", "state/Quendrile"},
        {"relative state home is ignored", "rel/state", r + "/home2", r + "/t",
         "home2/.local/state/Quendrile"},
        {"home", std::nullopt, r + "/home", r + "/t", "home/.local/state/Quendrile"},
        {"temporary folder", std::nullopt, std::nullopt, r + "/t", "t/Quendrile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::EnvGuard env;
        c.xdg ? env.set("XDG_STATE_HOME", *c.xdg) : env.unset("XDG_STATE_HOME");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        c.tmpdir ? env.set("TMPDIR", *c.tmpdir) : env.unset("TMPDIR");
        log_line(c.what);
        const auto lines = lines_of(slurp(tmp.path(c.expected) + "/quendrile.log"));
        ASSERT_EQ(lines.size(), 1u);
        expect_line(lines[0], c.what);
    }
}

// Lines that could not go to the file are counted, and the next line that does get in says so.
TEST_F(LogTest, BlockedFolderFallsBackToStandardErrorAndTheLossIsToldLater) {
    std::ofstream(folder()) << "a file where the folder should be";
    testing::internal::CaptureStderr();
    log_line("ERROR: nowhere to go");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quendrile] ERROR: nowhere to go\n");
    EXPECT_FALSE(fs::is_directory(folder()));
    EXPECT_EQ(slurp(folder()), "a file where the folder should be");

    fs::remove(folder());
    log_line("back");
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 2u);
    expect_line(lines[0], "WARN: 1 log line was lost: Not a directory (os error 20)");
    expect_line(lines[1], "back");
}

TEST_F(LogTest, UnopenableFileFallsBackToStandardErrorAndTheLossIsToldLater) {
    fs::create_directories(live());  // a folder named like the live file
    testing::internal::CaptureStderr();
    log_line("lost line");
    log_line("another");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quendrile] log open failed: Is a directory (os error 21) \u2014 lost line\n"
              "[quendrile] log open failed: Is a directory (os error 21) \u2014 another\n");

    fs::remove(live());
    log_line("back");
    log_line("told once");
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 3u);
    expect_line(lines[0], "WARN: 2 log lines were lost: Is a directory (os error 21)");
    expect_line(lines[1], "back");
    expect_line(lines[2], "told once");
}

// The log folder on a small file system of its own that fills up.
class LogFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        tmp.dir("state");
        if (::mount("qd-log-test", tmp.path("state").c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "mounting a 64 KiB tmpfs needs root: " << std::strerror(errno);
        mounted = true;
        env.set("XDG_STATE_HOME", tmp.path("state"));
    }
    void TearDown() override {
        if (mounted) ::umount2(tmp.path("state").c_str(), MNT_DETACH);
    }
    // Writes a file until the file system takes no more.
    void fill() {
        const std::string block(4096, 'f');
        std::ofstream out(tmp.path("state/filler"), std::ios::binary);
        for (int i = 0; i < 64 && out; ++i) out.write(block.data(), block.size()), out.flush();
    }
    std::string live() const { return tmp.path("state/Quendrile/quendrile.log"); }

    test::TempTree tmp;
    test::EnvGuard env;
    bool mounted = false;
};

TEST_F(LogFullDisk, ACutOffLineNeverRunsIntoTheNextAndTheLostLinesAreCounted) {
    log_line("first");
    fill();
    // Longer than the room left in the file's last page: the system takes only a part of it.
    const std::string long_line = "scan started: /data/" + std::string(6000, 'p');
    testing::internal::CaptureStderr();
    log_line(long_line);
    log_line("also lost");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quendrile] log write failed: No space left on device (os error 28)\n"
              "[quendrile] log write failed: No space left on device (os error 28)\n");

    fs::remove(tmp.path("state/filler"));
    log_line("after");
    log_line("and on");
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 5u);
    expect_line(lines[0], "first");
    // The piece the disk took, on a line of its own.
    ASSERT_GT(lines[1].size(), 100u) << "the fixture should have cut the line, not refused it";
    ASSERT_LT(lines[1].size(), 20 + long_line.size());
    expect_line(lines[1], long_line.substr(0, lines[1].size() - 20));
    expect_line(lines[2], "WARN: 2 log lines were lost: No space left on device (os error 28)");
    expect_line(lines[3], "after");
    expect_line(lines[4], "and on");
}

TEST(LogSharedFolder, RefusesAFolderOthersCanWriteTo) {
    test::TempTree tmp;
    test::EnvGuard env;
    env.unset("XDG_STATE_HOME").unset("HOME").set("TMPDIR", tmp.root());
    const std::string folder = tmp.path("Quendrile");
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);  // as if another user had made it first
    testing::internal::CaptureStderr();
    log_line("private");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quendrile] private\n");
    EXPECT_FALSE(fs::exists(folder + "/quendrile.log"));

    ::chmod(folder.c_str(), 0700);
    log_line("private");
    const auto lines = lines_of(slurp(folder + "/quendrile.log"));
    ASSERT_EQ(lines.size(), 2u);
    expect_line(lines[0], "WARN: 1 log line was lost");  // the system named no reason
    expect_line(lines[1], "private");
}

}  // namespace
}  // namespace qd
