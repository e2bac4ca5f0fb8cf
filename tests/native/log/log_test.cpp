// The log file: timestamped lines in call order, one line of valid UTF-8 whatever the message,
// rotation past the limit, a line left cut short, and writers on many threads.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/utf8.h"
#include "support/log_check.h"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::expect_line;
using test::lines_of;
using test::LogTest;
using test::slurp;

TEST_F(LogTest, WritesTimestampedUtf8LinesInCallOrder) {
    log_line("scan started: /home/j\xC3\xBCrgen/M\xC3\xBCsik");
    log_line("WARN: second");
    // The file must hold exactly these two lines, in the order log_line was called, with the
    // message kept byte for byte after the timestamp.
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 2u);
    expect_line(lines[0], "scan started: /home/j\xC3\xBCrgen/M\xC3\xBCsik");
    expect_line(lines[1], "WARN: second");
    // Local wall-clock time, the same instant strftime renders now.
    char now[32];
    const std::time_t t = std::time(nullptr);
    const std::tm local = *std::localtime(&t);  // no other thread is logging here
    std::strftime(now, sizeof now, "%Y-%m-%d %H:%M", &local);
    // Only the first 16 characters (YYYY-MM-DD HH:MM) are compared, so the seconds that pass
    // between writing and checking do not matter.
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
    // The messages are logged one after another, so line i of the file belongs to case i.
    for (const Case& c : cases) log_line(c.message);
    const std::string text = slurp(live());
    // Validity is checked over the whole file, so a bad byte anywhere fails, not just inside a
    // line.
    EXPECT_TRUE(platform::is_valid_utf8(text));
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Any failure inside the loop is labelled with the case's description.
        SCOPED_TRACE(cases[i].what);
        expect_line(lines[i], cases[i].written);
    }
}

TEST_F(LogTest, RotatesOnlyWhenStrictlyOverTheLimit) {
    fs::create_directories(folder());
    // kLogRotateBytes - 1 letters plus a newline is exactly kLogRotateBytes bytes, which is at the
    // limit but not over it.
    const std::string full = std::string(kLogRotateBytes - 1, 'x') + '\n';
    std::ofstream(live(), std::ios::binary) << full;

    // Because the file is only at the limit, this call appends instead of rotating. Afterwards the
    // file is past the limit.
    log_line("takes the last line");
    EXPECT_FALSE(fs::exists(old()));
    const std::string grown = slurp(live());
    ASSERT_GT(grown.size(), kLogRotateBytes);
    // The earlier bytes are untouched, and the new line starts right after them at offset
    // kLogRotateBytes.
    EXPECT_EQ(grown.substr(0, kLogRotateBytes), full);
    expect_line(lines_of(grown.substr(kLogRotateBytes)).at(0), "takes the last line");

    // The file is now strictly over the limit, so this call first moves the whole file to old()
    // and then writes into a fresh live file.
    log_line("after rotation");
    EXPECT_EQ(slurp(old()), grown);
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 1u);
    expect_line(lines[0], "after rotation");
}

TEST_F(LogTest, RotationReplacesThePreviousFile) {
    fs::create_directories(folder());
    // A rotated file from before already exists, and rotation must overwrite it with the current
    // live file.
    std::ofstream(old(), std::ios::binary) << "older generation\n";
    // kLogRotateBytes + 1 bytes is strictly over the limit, so the next call rotates before it
    // writes.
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

    // Rotation cannot move the file onto the blocking folder. The failure goes to standard error
    // with the OS error code in parentheses, and the line is still appended to the live file,
    // which stays over the limit.
    testing::internal::CaptureStderr();
    log_line("kept");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[quendrile] log rotation failed: ")) << err;
    EXPECT_TRUE(err.ends_with(")\n")) << err;
    EXPECT_NE(err.find("(os error "), std::string::npos) << err;
    const std::string content = slurp(live());
    ASSERT_GT(content.size(), big.size());
    expect_line(lines_of(content.substr(big.size())).at(0), "kept");

    // With the blocker gone, the next call retries rotation by itself, because the live file is
    // still over the limit. old() then holds the file including the kept line.
    fs::remove_all(old());
    log_line("rotated now");
    EXPECT_EQ(slurp(old()), content);
}

// A line another copy of the program left cut short is closed before this one is added.
TEST_F(LogTest, AnEarlierCutOffLineIsEndedBeforeTheNextLine) {
    fs::create_directories(folder());
    // The last line has no trailing newline, as a writer stopped mid-line would leave it.
    std::ofstream(live(), std::ios::binary) << "2026-01-01 00:00:00 whole\n2026-01-01 00:00:01 scan sta";
    log_line("next");
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 3u);
    // The cut line is kept exactly as written and only gets its newline, so "next" is a third line
    // rather than being glued onto the second.
    EXPECT_EQ(lines[1], "2026-01-01 00:00:01 scan sta");
    expect_line(lines[2], "next");
}

TEST_F(LogTest, ConcurrentWritersNeverMixLines) {
    // Each line is over 400 bytes, so bytes from another writer landing inside a line would make
    // that line fail the pattern below.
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
    // 8 × 150 = 1200 lines, so none was lost, split or merged.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::set<std::string> seen;
    // next[t] is the line number that writer t must show next.
    std::vector<int> next(kThreads, 0);
    // A whole line is a timestamp, a one-digit writer number, a line number, then one letter
    // repeated 400 times (the captured letter plus 399 back-references). Any foreign byte breaks
    // the match.
    const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} writer (\d) line (\d+) ([a-h])\3{399})");
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
        const int t = std::stoi(m[1]);
        // Writer t pads with the letter 'a' + t; for example, writer 2 uses 'c'. This ties the
        // padding to the number at the start of the line.
        EXPECT_EQ(m[3].str()[0], 'a' + t);
        // Each writer's lines appear in the order it wrote them.
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
    }
}

}  // namespace
}  // namespace qd
