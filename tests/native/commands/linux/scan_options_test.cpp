// The scan options kept per user: the settings file replaced whole, read back, and refused
// patterns that leave it as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

// Each test gets its own temporary home with XDG_CONFIG_HOME pointed into it, so the commands read
// and write a settings file there. Members are built in declaration order, so state exists before
// table is built from it, and env is restored before home's tree is removed.
class ScanOptions : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is set before any command runs, because the settings path is found from it.
        env.set("XDG_CONFIG_HOME", home.path("config"));
        table.bind_host(host);
        register_scan_option_commands(table);
    }
    // The settings file the commands are expected to use, under the configured folder in
    // Quendrile/settings.json.
    std::string file() const { return home.path("config/Quendrile/settings.json"); }

    test::TempTree home;
    test::EnvGuard env;
    AppState state;
    test::FakeHost host;
    CommandTable table{state};
};

TEST_F(ScanOptions, AreKeptInTheUsersSettingsFileAndReadBack) {
    // Before anything is saved, the command answers defaults: no exclude patterns, oneFileSystem
    // false, and a skippedByRule text that mentions mounted folders.
    const json none = json::parse(*test::call(table, "scan_options"));
    EXPECT_EQ(none["exclude"], json::array());
    EXPECT_EQ(none["oneFileSystem"], false);
    EXPECT_NE(none["skippedByRule"].get<std::string>().find("mounted"), std::string::npos);

    const host::Reply set = test::call(table, "set_scan_options",
                                       R"({"exclude":["node_modules/","*.tmp"],"oneFileSystem":true})");
    ASSERT_TRUE(set) << set.error();
    // The folder is made for the user alone.
    struct stat st{};
    ASSERT_EQ(::stat(home.path("config/Quendrile").c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, so the folder must be rwx for its owner
    // and closed to group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const json saved = json::parse(slurp(file()));
    EXPECT_EQ(saved["scanOptions"]["exclude"], json({"node_modules/", "*.tmp"}));
    const json back = json::parse(*test::call(table, "scan_options"));
    EXPECT_EQ(back["exclude"], json({"node_modules/", "*.tmp"}));
    EXPECT_EQ(back["oneFileSystem"], true);
    // load_scan_options reads the same file without the command table, so the saved form and the
    // read-back form must agree.
    EXPECT_EQ(load_scan_options(), (scan::ScanOptions{{"node_modules/", "*.tmp"}, true}));
}

TEST_F(ScanOptions, TheFileIsReplacedWholeAndItsOtherSettingsKept) {
    std::filesystem::create_directories(home.path("config/Quendrile"));
    std::ofstream(file()) << R"({"window":{"width":900},"scanOptions":{"exclude":["old"]}})";
    // A second name of the old file: written in place, it would change too.
    ASSERT_EQ(::link(file().c_str(), home.path("old-settings").c_str()), 0);
    ASSERT_TRUE(test::call(table, "set_scan_options", R"({"exclude":["new"],"oneFileSystem":false})"));
    // The hard link still shows the old text, so the save made a new file under the name rather
    // than rewriting the shared one.
    EXPECT_EQ(slurp(home.path("old-settings")), R"({"window":{"width":900},"scanOptions":{"exclude":["old"]}})");
    const json now = json::parse(slurp(file()));
    // Keys other than scanOptions, here window, survive the save.
    EXPECT_EQ(now["window"]["width"], 900);
    EXPECT_EQ(now["scanOptions"]["exclude"], json({"new"}));
    // Nothing is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.path("config/Quendrile"))) ++entries;
    // Exactly one entry, settings.json, so no leftover file from the save stays in the folder.
    EXPECT_EQ(entries, 1u);
}

TEST_F(ScanOptions, ABadPatternIsRefusedAndNothingIsWritten) {
    ASSERT_TRUE(test::call(table, "set_scan_options", R"({"exclude":["keep"],"oneFileSystem":false})"));
    const std::string before = slurp(file());
    EXPECT_EQ(test::call(table, "set_scan_options", R"({"exclude":["ok","a\\"],"oneFileSystem":true})"),
              host::Reply(std::unexpected(std::string(
                  "The exclude pattern \"a\\\" cannot be used: \"\\\" has nothing after it at position 2."))));
    EXPECT_EQ(slurp(file()), before);
    // A damaged file reads as no options, and the next save replaces it.
    std::ofstream(file(), std::ios::trunc) << "{\"scanOptions\":";
    // Truncated JSON is not an error here; it loads as default options.
    EXPECT_EQ(load_scan_options(), scan::ScanOptions{});
    ASSERT_TRUE(test::call(table, "set_scan_options", R"({"exclude":[],"oneFileSystem":true})"));
    // The save succeeds over the damaged file and its options read back.
    EXPECT_EQ(load_scan_options(), (scan::ScanOptions{{}, true}));
}

}  // namespace
}  // namespace qd::commands
