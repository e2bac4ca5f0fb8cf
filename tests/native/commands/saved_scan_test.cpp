// A saved scan opened again is a view of the past: every item action is refused with the date
// of that scan until the folder is scanned again, and nothing on disk is touched meanwhile.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "commands/history_commands.h"
#include "commands/item_lookup.h"
#include "commands/scan_commands.h"
#include "support/item_fixture.h"

namespace qd::test {
namespace {

using nlohmann::json;

// The fixture adds the scan and history commands to the item fixture's table and builds a small
// tree that every test scans first.
class SavedScanActions : public ItemFixture {
protected:
    void SetUp() override {
        ItemFixture::SetUp();
        // The data and config folders are pointed into the test's temporary tree.
        env.set("XDG_DATA_HOME", logs.root()).set("XDG_CONFIG_HOME", logs.path("config"));
        commands::register_scan_commands(table);
        commands::register_history_commands(table);
        tree.file("docs/report.txt", 40).file("top.bin", 900);
    }
    // The helper calls a command, expects it to succeed and parses its reply; a failed call yields
    // an empty json.
    json ok(std::string_view command, const std::string& args) {
        const host::Reply r = call(table, command, args);
        EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error());
        return r ? json::parse(*r) : json();
    }
    std::uint64_t start_scan() {
        const json r = ok("start_scan", json{{"path", tree.root()}}.dump());
        // Only a scan opened from a file carries "savedAt" in its root; a live scan must not.
        EXPECT_FALSE(r["root"].contains("savedAt")) << r;
        return r["generation"].get<std::uint64_t>();
    }
    TempTree saved_files;
};

TEST_F(SavedScanActions, EveryActionNamesTheScansDateUntilTheFolderIsScannedAgain) {
    const std::uint64_t scanned = start_scan();
    const std::string file = saved_files.path("then.qscan");
    ok("save_scan", json{{"generation", scanned}, {"path", file}}.dump());
    const json opened = ok("open_scan", json{{"path", file}}.dump());
    const std::uint64_t g = opened["generation"].get<std::uint64_t>();
    // "savedAt" must be an integer, since saved_scan_message turns it into the dated refusal every
    // action is expected to return.
    ASSERT_TRUE(opened["root"]["savedAt"].is_number_integer()) << opened;
    const std::string expected = commands::saved_scan_message(opened["root"]["savedAt"].get<std::int64_t>());
    EXPECT_TRUE(expected.starts_with("This is a saved scan from ")) << expected;
    EXPECT_TRUE(expected.ends_with("; rescan the folder to act on it.")) << expected;
    // The message must name an actual date, so the word "unknown" must not appear.
    EXPECT_EQ(expected.find("unknown"), std::string::npos) << expected;

    const std::uint32_t doc = id_of("docs/report.txt");
    const std::uint32_t docs = id_of("docs");
    // Every item action, including a trash delete, a permanent delete, a cut and a rescan of the
    // root (id 0), gets the same dated refusal.
    for (const auto& [command, id, extra] : std::vector<std::tuple<std::string, std::uint32_t, std::string>>{
             {"delete_node", doc, ",\"permanent\":true"}, {"delete_node", docs, ",\"permanent\":false"},
             {"rename_node", doc, ",\"name\":\"new.txt\""}, {"clipboard_node", doc, ",\"cut\":true"},
             {"reveal", doc, ""}, {"properties", doc, ""}, {"rescan", docs, ""}, {"rescan", 0, ""}}) {
        const auto r = call(table, command, item_args(g, id, extra));
        ASSERT_FALSE(r.has_value()) << command;
        EXPECT_EQ(r.error(), expected) << command;
    }
    // The refused rename and deletes left the files on disk as they were.
    EXPECT_TRUE(std::filesystem::exists(tree.path("docs/report.txt")));
    EXPECT_FALSE(std::filesystem::exists(tree.path("docs/new.txt")));

    // A save of the opened scan keeps the date it was made, not the date of the save.
    ok("save_scan", json{{"generation", g}, {"path", saved_files.path("again.qscan")}}.dump());
    const json reopened = ok("open_scan", json{{"path", saved_files.path("again.qscan")}}.dump());
    EXPECT_EQ(reopened["root"]["savedAt"], opened["root"]["savedAt"]);

    // Scanned again, the folder is the live one.
    const std::uint64_t live = start_scan();
    const auto renamed = call(table, "rename_node", item_args(live, id_of("docs/report.txt"), ",\"name\":\"new.txt\""));
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    EXPECT_TRUE(std::filesystem::exists(tree.path("docs/new.txt")));
}

}  // namespace
}  // namespace qd::test
