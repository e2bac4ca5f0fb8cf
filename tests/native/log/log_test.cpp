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
#include "support/temp_tree.h"

namespace qd {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

// Checks one line: "<timestamp> <message>" where the timestamp is local time now (the seconds
// may have ticked over between the call and the check).
void expect_line(const std::string& line, const std::string& message) {
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), kLine)) << line;
    EXPECT_EQ(line.substr(20), message);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { env.set("XDG_STATE_HOME", tmp.root()); }
    std::string folder() const { return tmp.path("Quendrile"); }
    std::string live() const { return folder() + "/quendrile.log"; }
    std::string old() const { return folder() + "/quendrile.log.old"; }

    test::TempTree tmp;
    test::EnvGuard env;
};

TEST_F(LogTest, WritesTimestampedUtf8LinesInCallOrder) {
    log_line("scan started: /home/j\xC3\xBCrgen/M\xC3\xBCsik");
    log_line("WARN: second");
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 2u);
    expect_line(lines[0], "scan started: /home/j\xC3\xBCrgen/M\xC3\xBCsik");
    expect_line(lines[1], "WARN: second");
    // Local wall-clock time, the same instant strftime renders now.
    char now[32];
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    std::strftime(now, sizeof now, "%Y-%m-%d %H:%M", &local);
    EXPECT_EQ(lines[1].substr(0, 16), std::string(now).substr(0, 16));
}

TEST_F(LogTest, EveryLineStaysOneLineOfValidUtf8) {
    struct Case {
        const char* what;
        std::string message, written;
    };
    const std::vector<Case> cases = {
        {"a forged second line", "deleted permanently: /t/evil\n2026-01-01 00:00:00 FORGED deleted permanently: secret",
         "deleted permanently: /t/evil\\n2026-01-01 00:00:00 FORGED deleted permanently: secret"},
        {"carriage return, tab, escape, delete", "a\rb\tc\x1b[2Jd\x7f", "a\\rb\\tc\\x1b[2Jd\\x7f"},
        {"bytes that are not UTF-8", "renamed: /t/\xff.b -> caf\xc3", "renamed: /t/\\xff.b -> caf\\xc3"},
        {"C1 controls and Unicode line separators", "x\xc2\x85y\xe2\x80\xa8z", "x\\u0085y\\u2028z"},
        {"printable text and backslashes unchanged", "C:\\Data\\M\xc3\xbcsik \xf0\x9f\x93\x81", "C:\\Data\\M\xc3\xbcsik \xf0\x9f\x93\x81"},
    };
    for (const Case& c : cases) log_line(c.message);
    const std::string text = slurp(live());
    EXPECT_TRUE(platform::is_valid_utf8(text));
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        expect_line(lines[i], cases[i].written);
    }
}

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

TEST_F(LogTest, RotatesOnlyWhenStrictlyOverTheLimit) {
    fs::create_directories(folder());
    const std::string full = std::string(kLogRotateBytes - 1, 'x') + '\n';
    std::ofstream(live(), std::ios::binary) << full;

    log_line("takes the last line");
    EXPECT_FALSE(fs::exists(old()));
    const std::string grown = slurp(live());
    ASSERT_GT(grown.size(), kLogRotateBytes);
    EXPECT_EQ(grown.substr(0, kLogRotateBytes), full);
    expect_line(lines_of(grown.substr(kLogRotateBytes)).at(0), "takes the last line");

    log_line("after rotation");
    EXPECT_EQ(slurp(old()), grown);
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 1u);
    expect_line(lines[0], "after rotation");
}

TEST_F(LogTest, RotationReplacesThePreviousFile) {
    fs::create_directories(folder());
    std::ofstream(old(), std::ios::binary) << "older generation\n";
    const std::string big = std::string(kLogRotateBytes, 'y') + '\n';
    std::ofstream(live(), std::ios::binary) << big;

    log_line("fresh");
    EXPECT_EQ(slurp(old()), big);
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 1u);
    expect_line(lines[0], "fresh");
}

TEST_F(LogTest, FailedRotationStillAppendsAndRetriesNextTime) {
    fs::create_directories(old() + "/blocker");  // a non-empty folder cannot be replaced
    const std::string big = std::string(kLogRotateBytes, 'z') + '\n';
    std::ofstream(live(), std::ios::binary) << big;

    testing::internal::CaptureStderr();
    log_line("kept");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[quendrile] log rotation failed: ")) << err;
    EXPECT_TRUE(err.ends_with(")\n")) << err;
    EXPECT_NE(err.find("(os error "), std::string::npos) << err;
    const std::string content = slurp(live());
    ASSERT_GT(content.size(), big.size());
    expect_line(lines_of(content.substr(big.size())).at(0), "kept");

    fs::remove_all(old());
    log_line("rotated now");
    EXPECT_EQ(slurp(old()), content);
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

// A line another copy of the program left cut short is closed before this one is added.
TEST_F(LogTest, AnEarlierCutOffLineIsEndedBeforeTheNextLine) {
    fs::create_directories(folder());
    std::ofstream(live(), std::ios::binary) << "2026-01-01 00:00:00 whole\n2026-01-01 00:00:01 scan sta";
    log_line("next");
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "2026-01-01 00:00:01 scan sta");
    expect_line(lines[2], "next");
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

TEST_F(LogTest, ConcurrentWritersNeverMixLines) {
    constexpr int kThreads = 8, kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                log_line("writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         std::string(400, static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();

    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::set<std::string> seen;
    std::vector<int> next(kThreads, 0);
    const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} writer (\d) line (\d+) ([a-h])\3{399})");
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
        const int t = std::stoi(m[1]);
        EXPECT_EQ(m[3].str()[0], 'a' + t);
        // Each writer's lines appear in the order it wrote them.
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
    }
}

}  // namespace
}  // namespace qd
