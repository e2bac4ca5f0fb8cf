// The scan history commands: saving the stored scan, opening a saved one as the stored scan,
// the history folder's list, and comparing against a saved scan.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "commands/history_commands.h"
#include "commands/scan_commands.h"
#include "commands/state.h"
#include "commands/table.h"
#include "support/env_guard.h"
#include "support/fake_host.h"
#include "support/temp_tree.h"

namespace qd::commands {
namespace {

using nlohmann::json;

class HistoryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_STATE_HOME", logs.root()).set("LOCALAPPDATA", logs.root());
        table.bind_host(host);
        register_scan_commands(table);
        register_history_commands(table);
        tree.file("a/one", 100).file("a/two", 50).file("b", 7);
    }
    json ok(std::string_view command, const json& args) {
        const host::Reply r = test::call(table, command, args.dump());
        EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error());
        return r ? json::parse(*r) : json();
    }
    std::string error(std::string_view command, const json& args) {
        const host::Reply r = test::call(table, command, args.dump());
        EXPECT_FALSE(r.has_value()) << command << " answered " << (r ? *r : "");
        return r ? std::string() : r.error();
    }
    std::uint64_t scan() { return ok("start_scan", {{"path", tree.root()}})["generation"].get<std::uint64_t>(); }

    test::TempTree logs;
    test::EnvGuard env;
    test::TempTree tree;
    test::TempTree files;
    AppState state;
    test::FakeHost host;
    CommandTable table{state};  // last: joined before everything it uses goes away
};

TEST_F(HistoryCommands, SavedScanOpensAsTheStoredScanWithItsTotals) {
    const std::uint64_t g = scan();
    const std::string path = files.path("kept.qscan");
    const json saved = ok("save_scan", {{"generation", g}, {"path", path}});
    EXPECT_EQ(saved["path"], path);
    EXPECT_EQ(saved["items"], 5);  // the folder, a, its two files, b
    EXPECT_EQ(saved["bytes"], std::filesystem::file_size(path));

    tree.remove("a");
    scan();
    const json opened = ok("open_scan", {{"path", path}});
    EXPECT_GT(opened["generation"].get<std::uint64_t>(), g + 1);
    EXPECT_EQ(opened["root"]["size"], 157);
    EXPECT_EQ(opened["root"]["files"], 3);
    // The opened tree is the stored scan: its items are reached as after a scan.
    const json page = ok("children", {{"generation", opened["generation"]}, {"id", 0}});
    EXPECT_EQ(page["items"][0]["name"], "a");
    // The other forms open too, and a file of neither is refused as the file's fault.
    ok("save_scan", {{"generation", opened["generation"]}, {"path", files.path("kept.json")}});
    const json again = ok("open_scan", {{"path", files.path("kept.json")}});
    EXPECT_EQ(again["root"]["size"], 157);
    ok("save_scan", {{"generation", again["generation"]}, {"path", files.path("kept.csv")}});
    EXPECT_TRUE(error("open_scan", {{"path", files.path("kept.csv")}})
                    .starts_with(files.path("kept.csv") + " cannot be read as a scan. It is not a complete export: "));
}

TEST_F(HistoryCommands, RefusesStaleGenerationsAndPathsThatAreNoFiles) {
    const std::uint64_t g = scan();
    EXPECT_EQ(error("save_scan", {{"generation", g + 1}, {"path", files.path("x.qscan")}}), "STALE");
    EXPECT_EQ(error("compare_scans", {{"generation", g + 1}, {"path", files.path("x.qscan")}}),
              files.path("x.qscan") + " cannot be opened.");
    EXPECT_EQ(error("save_scan", {{"generation", g}, {"path", "rel.qscan"}}), "rel.qscan is not a full path.");
    EXPECT_EQ(error("save_scan", {{"generation", g}, {"path", files.path("x.txt")}}),
              files.path("x.txt") + " must end in .qscan, .json or .csv.");
    EXPECT_EQ(error("open_scan", {{"path", files.path("none.qscan")}}), files.path("none.qscan") + " cannot be opened.");
}

TEST_F(HistoryCommands, HistoryListsSavedScansNewestFirst) {
    EXPECT_EQ(ok("list_history", json::object()), json::array());
    const std::uint64_t g1 = scan();
    const json first = ok("save_scan", {{"generation", g1}});
    tree.file("c", 1000);
    const std::uint64_t g2 = scan();
    const json second = ok("save_scan", {{"generation", g2}});
    EXPECT_TRUE(first["path"].get<std::string>().starts_with(history_folder())) << first;
    const json list = ok("list_history", json::object());
    ASSERT_EQ(list.size(), 2u) << list;
    EXPECT_EQ(list[0]["path"], second["path"]);
    EXPECT_EQ(list[1]["path"], first["path"]);
    EXPECT_EQ(list[0]["rootPath"], tree.root());
    EXPECT_EQ(list[0]["items"], 6);
    EXPECT_GE(list[0]["scannedAt"].get<std::int64_t>(), list[1]["scannedAt"].get<std::int64_t>());

    // What changed since the first: c is new.
    const json diff = ok("compare_scans", {{"generation", g2}, {"path", first["path"]}});
    EXPECT_EQ(diff["old"]["size"], 157);
    EXPECT_EQ(diff["new"]["size"], 1157);
    EXPECT_EQ(diff["changes"], json::array({{{"path", tree.path("c")},
                                             {"sizeDelta", 1000},
                                             {"allocatedDelta", test::allocated_bytes(tree.path("c"))},
                                             {"filesDelta", 1},
                                             {"state", "new"}}}));
    // A damaged file in the folder is left out of the list.
    std::filesystem::resize_file(second["path"].get<std::string>(), 40);
    EXPECT_EQ(ok("list_history", json::object()).size(), 1u);
}

}  // namespace
}  // namespace qd::commands
