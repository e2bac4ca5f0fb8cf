// The log file on Windows: its folder under LOCALAPPDATA (the shell's local application-data
// folder when the variable is not set), rotation past 1 MiB with MoveFileExW, and the fallbacks when the file cannot be used.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/paths.h"
#include "platform/wtf8.h"
#include "support/env_guard.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

std::wstring wide(std::string_view s) {
    const std::u16string u = platform::from_wtf8(s);
    return std::wstring(u.begin(), u.end());
}

std::string slurp(const std::string& path) {
    std::ifstream in(std::filesystem::path(wide(path)), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(std::filesystem::path(wide(path)), std::ios::binary) << content;
}

bool exists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// "<YYYY-MM-DD HH:MM:SS> <message>", line feeds only.
void expect_line(const std::string& line, const std::string& message) {
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[19], ' ');
    EXPECT_EQ(line.substr(20), message);
    EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(WindowsLogFolder, LocalAppDataElseTheShellsFolder) {
    test::TempTree tmp;
    test::EnvGuard env;
    env.set("LOCALAPPDATA", tmp.path("local"));
    EXPECT_EQ(platform::log_folder(), tmp.path("local") + "\\Quendrile");
    log_line("caf\xC3\xA9 in LOCALAPPDATA");
    const auto lines = lines_of(slurp(tmp.path("local\\Quendrile\\quendrile.log")));
    ASSERT_EQ(lines.size(), 1u);
    expect_line(lines[0], "caf\xC3\xA9 in LOCALAPPDATA");

    // A start with a cleared environment still logs in the user's profile, not the temp folder.
    env.unset("LOCALAPPDATA").set("TMP", tmp.path("t")).set("TEMP", tmp.path("t"));
    const std::string folder = platform::log_folder();
    EXPECT_TRUE(folder.ends_with("\\AppData\\Local\\Quendrile")) << folder;
    EXPECT_EQ(folder.find(tmp.path("t")), std::string::npos) << folder;
}

class WindowsLog : public ::testing::Test {
protected:
    void SetUp() override { env.set("LOCALAPPDATA", tmp.root()); }
    std::string folder() const { return tmp.path("Quendrile"); }
    std::string live() const { return folder() + "\\quendrile.log"; }
    std::string old() const { return folder() + "\\quendrile.log.old"; }
    test::TempTree tmp;
    test::EnvGuard env;
};

TEST_F(WindowsLog, RotatesOnlyWhenStrictlyOverTheLimitAndReplacesTheOldFile) {
    tmp.dir("Quendrile");
    write_file(old(), "older generation\n");
    const std::string full = std::string(kLogRotateBytes - 1, 'x') + '\n';
    write_file(live(), full);

    log_line("takes the last line");
    EXPECT_EQ(slurp(old()), "older generation\n");
    const std::string grown = slurp(live());
    ASSERT_GT(grown.size(), kLogRotateBytes);

    log_line("after rotation");
    EXPECT_EQ(slurp(old()), grown);
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 1u);
    expect_line(lines[0], "after rotation");
}

TEST_F(WindowsLog, FallsBackToStandardErrorWhenTheFileCannotBeUsed) {
    write_file(folder(), "a file where the folder should be");
    testing::internal::CaptureStderr();
    log_line("ERROR: nowhere to go");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quendrile] ERROR: nowhere to go\n");
    EXPECT_EQ(slurp(folder()), "a file where the folder should be");

    DeleteFileW(wide(folder()).c_str());
    tmp.dir("Quendrile\\quendrile.log");  // a folder named like the live file
    testing::internal::CaptureStderr();
    log_line("lost line");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[quendrile] log open failed: ")) << err;
    EXPECT_TRUE(err.ends_with(") \u2014 lost line\n")) << err;
    EXPECT_NE(err.find("(os error 5)"), std::string::npos) << err;  // access denied
    EXPECT_FALSE(exists(old()));

    // Both lost lines are told of in the next line that gets in, once.
    RemoveDirectoryW(wide(live()).c_str());
    log_line("back");
    log_line("told once");
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].substr(20).starts_with("WARN: 2 log lines were lost: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("(os error 5)")) << lines[0];
    expect_line(lines[1], "back");
    expect_line(lines[2], "told once");
}

// A line another copy of the program left cut short (a full disk) is closed first.
TEST_F(WindowsLog, AnEarlierCutOffLineIsEndedBeforeTheNextLine) {
    tmp.dir("Quendrile");
    write_file(live(), "2026-01-01 00:00:00 whole\n2026-01-01 00:00:01 scan sta");
    log_line("next");
    const auto lines = lines_of(slurp(live()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "2026-01-01 00:00:01 scan sta");
    expect_line(lines[2], "next");
}

}  // namespace
}  // namespace qd
