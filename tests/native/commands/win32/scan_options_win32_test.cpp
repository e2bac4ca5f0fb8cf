// The scan options kept per user on Windows: the settings file under %APPDATA%\Quendrile,
// replaced whole (other settings kept, no temporary file left), read back, and left as it was
// when a pattern is refused.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands/scan_options.h"
#include "commands/state.h"
#include "commands/table.h"
#include "support/env_guard.h"
#include "support/fake_host.h"
#include "support/temp_tree.h"
#include "support/file_text.h"

namespace qd::commands {
namespace {

using nlohmann::json;

using test::slurp;

// Only the scan option commands are registered, and APPDATA is pointed into the test's temporary
// tree.
class ScanOptionsWin32 : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("APPDATA", home.path("Roaming"));
        table.bind_host(host);
        register_scan_option_commands(table);
    }
    std::string folder() const { return home.path("Roaming/Quendrile"); }
    std::string file() const { return home.path("Roaming/Quendrile/settings.json"); }

    test::TempTree home;
    test::EnvGuard env;
    AppState state;
    test::FakeHost host;
    CommandTable table{state};
};

TEST_F(ScanOptionsWin32, AreKeptUnderAppDataAndReadBack) {
    // With no settings file yet, the exclude list reads as empty.
    EXPECT_EQ(json::parse(*test::call(table, "scan_options"))["exclude"], json::array());
    const host::Reply set = test::call(table, "set_scan_options",
                                       R"({"exclude":["node_modules/","*.tmp"],"oneFileSystem":true})");
    ASSERT_TRUE(set) << set.error();
    const json saved = json::parse(slurp(file()));
    EXPECT_EQ(saved["scanOptions"]["exclude"], json({"node_modules/", "*.tmp"}));
    EXPECT_EQ(saved["scanOptions"]["oneFileSystem"], true);
    // load_scan_options reads the file back; the two fields are the exclude patterns and
    // oneFileSystem.
    EXPECT_EQ(load_scan_options(), (scan::ScanOptions{{"node_modules/", "*.tmp"}, true}));
    // Windows words for what every scan skips.
    EXPECT_FALSE(json::parse(*test::call(table, "scan_options"))["skippedByRule"].get<std::string>().empty());
}

TEST_F(ScanOptionsWin32, TheFileIsReplacedWholeAndItsOtherSettingsKept) {
    std::filesystem::create_directories(folder());
    // The seeded file holds an unrelated "window" setting that the save must keep.
    std::ofstream(file(), std::ios::binary) << R"({"window":{"width":900},"scanOptions":{"exclude":["old"]}})";
    // A second name of the old file: written in place, it would change too.
    const std::wstring old_name = std::filesystem::path(home.path("old-settings")).wstring();
    // The hard link gives the old file a second name: a file replaced whole leaves that name with
    // the old bytes, while one written in place would change it too. The check runs only if the
    // link could be made.
    const bool linked = CreateHardLinkW(old_name.c_str(), std::filesystem::path(file()).wstring().c_str(), nullptr);
    ASSERT_TRUE(test::call(table, "set_scan_options", R"({"exclude":["new"],"oneFileSystem":false})"));
    if (linked) {
        EXPECT_EQ(slurp(home.path("old-settings")), R"({"window":{"width":900},"scanOptions":{"exclude":["old"]}})");
    }
    const json now = json::parse(slurp(file()));
    EXPECT_EQ(now["window"]["width"], 900);
    EXPECT_EQ(now["scanOptions"]["exclude"], json({"new"}));
    // After the save only settings.json remains in the folder, so no temporary file is left
    // behind.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"settings.json"});
}

TEST_F(ScanOptionsWin32, ABadPatternIsRefusedAndNothingIsWritten) {
    ASSERT_TRUE(test::call(table, "set_scan_options", R"({"exclude":["keep"],"oneFileSystem":false})"));
    const std::string before = slurp(file());
    // One bad pattern refuses the whole request even though "ok" is valid, and the file keeps its
    // bytes.
    const host::Reply refused = test::call(table, "set_scan_options", R"({"exclude":["ok","a["],"oneFileSystem":true})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The exclude pattern \"a[\" cannot be used: \"[\" has no closing \"]\" at position 2.");
    EXPECT_EQ(slurp(file()), before);
    // A damaged file reads as no options, and the next save replaces it.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << "{\"scanOptions\":";
    // Truncated JSON loads as default options rather than as an error, and the next save
    // overwrites it.
    EXPECT_EQ(load_scan_options(), scan::ScanOptions{});
    ASSERT_TRUE(test::call(table, "set_scan_options", R"({"exclude":[],"oneFileSystem":true})"));
    EXPECT_EQ(load_scan_options(), (scan::ScanOptions{{}, true}));
}

TEST_F(ScanOptionsWin32, PatternsIgnoreLetterCaseAsWindowsNamesDo) {
    ASSERT_TRUE(test::call(table, "set_scan_options", R"({"exclude":["*.TMP","Build/"],"oneFileSystem":false})"));
    const scan::ScanOptions kept = load_scan_options();
    // The rules are built with case-insensitive name matching, as Windows names are.
    auto rules = scan::WalkRules::make(kept, scan::NameCase::Insensitive);
    ASSERT_TRUE(rules);
    // "*.TMP" excludes "x/a.tmp" in a subfolder, and "Build/" excludes the folder "build", passed
    // with true as the second argument.
    EXPECT_TRUE((*rules)->rules.excluded("x/a.tmp", false));
    EXPECT_TRUE((*rules)->rules.excluded("build", true));
}

}  // namespace
}  // namespace qd::commands
