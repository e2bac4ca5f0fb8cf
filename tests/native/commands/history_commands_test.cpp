// The scan history commands: saving the stored scan, opening a saved one as the stored scan,
// the history folder's list, and comparing against a saved scan.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "commands/history_commands.h"
#include "history/snapshot.h"
#include "commands/scan_commands.h"
#include "commands/scan_options.h"
#include "commands/state.h"
#include "commands/table.h"
#include "support/env_guard.h"
#include "support/fake_host.h"
#include "support/temp_tree.h"

namespace qd::commands {
namespace {

using nlohmann::json;

// SetUp points the state, data and config variables of both platforms at temporary folders, so the
// history folder and settings file stay inside the test. The scanned tree holds a/one 100, a/two
// 50 and b 7: 157 bytes in 3 files.
class HistoryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_STATE_HOME", logs.root()).set("LOCALAPPDATA", logs.root()).set("XDG_DATA_HOME", logs.root());
        env.set("XDG_CONFIG_HOME", logs.path("config")).set("APPDATA", logs.path("config"));
        table.bind_host(host);
        register_scan_commands(table);
        register_history_commands(table);
        register_scan_option_commands(table);
        tree.file("a/one", 100).file("a/two", 50).file("b", 7);
    }
    // Runs a command with JSON arguments, expects success and returns the parsed reply; on failure
    // it returns a null json after recording the error.
    json ok(std::string_view command, const json& args) {
        const host::Reply r = test::call(table, command, args.dump());
        EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error());
        return r ? json::parse(*r) : json();
    }
    // Expects the command to fail and returns its error text, or an empty string if it succeeded.
    std::string error(std::string_view command, const json& args) {
        const host::Reply r = test::call(table, command, args.dump());
        EXPECT_FALSE(r.has_value()) << command << " answered " << (r ? *r : "");
        return r ? std::string() : r.error();
    }
    // Scans the fixture tree and returns the generation it stored, which later commands must pass.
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
    // With an explicit path the scan is written there; items counts the root folder, a, one, two
    // and b.
    const json saved = ok("save_scan", {{"generation", g}, {"path", path}});
    EXPECT_EQ(saved["path"], path);
    EXPECT_EQ(saved["items"], 5);  // the folder, a, its two files, b
    EXPECT_EQ(saved["bytes"], std::filesystem::file_size(path));

    tree.remove("a");
    scan();
    const json opened = ok("open_scan", {{"path", path}});
    // The rescan after removing a used g + 1, and opening a file stores a further generation.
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
    // The csv form can be saved but not opened; open_scan blames the file, not the request.
    ok("save_scan", {{"generation", again["generation"]}, {"path", files.path("kept.csv")}});
    EXPECT_TRUE(error("open_scan", {{"path", files.path("kept.csv")}})
                    .starts_with(files.path("kept.csv") + " cannot be read as a scan. It is not a complete export: "));
}

TEST_F(HistoryCommands, RefusesStaleGenerationsAndPathsThatAreNoFiles) {
    const std::uint64_t g = scan();
    EXPECT_EQ(error("save_scan", {{"generation", g + 1}, {"path", files.path("x.qscan")}}), "STALE");
    // A stale generation with a missing file gives the file's error, not STALE, so the file is
    // opened before the generation is checked.
    EXPECT_EQ(error("compare_scans", {{"generation", g + 1}, {"path", files.path("x.qscan")}}),
              files.path("x.qscan") + " cannot be opened.");
    // Path checks come before writing: the path must be absolute and end in one of the three saved
    // forms.
    EXPECT_EQ(error("save_scan", {{"generation", g}, {"path", "rel.qscan"}}), "rel.qscan is not a full path.");
    EXPECT_EQ(error("save_scan", {{"generation", g}, {"path", files.path("x.txt")}}),
              files.path("x.txt") + " must end in .qscan, .json or .csv.");
    EXPECT_EQ(error("open_scan", {{"path", files.path("none.qscan")}}), files.path("none.qscan") + " cannot be opened.");
}

TEST_F(HistoryCommands, HistoryListsSavedScansNewestFirst) {
    EXPECT_EQ(ok("list_history", json::object()), json::array());
    const std::uint64_t g1 = scan();
    // Without a path, save_scan writes into history_folder().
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
    // Six items: the root, a, one, two, b and the new c.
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


// Each finished scan kept goes into its folder's own history, which holds the newest ten; the
// setting turns keeping off and leaves the settings file's other members alone.
TEST_F(HistoryCommands, KeepsTheLastTenScansOfEachFolderUnlessTurnedOff) {
    // Keeping is on by default.
    EXPECT_EQ(ok("history_options", json::object())["keep"], true);
    test::TempTree other;
    other.file("x", 1);
    const json other_scan = ok("start_scan", {{"path", other.root()}});
    ASSERT_EQ(ok("keep_scan", {{"generation", other_scan["generation"]}})["kept"], true);
    std::vector<std::string> kept;
    // Twelve scans of the same folder, each with a larger grows file, each kept in history.
    for (int i = 0; i < 12; ++i) {
        tree.file("grows", 10 * static_cast<std::uint64_t>(i + 1));
        const json k = ok("keep_scan", {{"generation", scan()}});
        ASSERT_EQ(k["kept"], true) << k;
        kept.push_back(k["saved"]["path"].get<std::string>());
    }
    const json mine = ok("list_history", {{"rootPath", tree.root()}});
    // Only the newest kHistoryKept remain, listed newest first, and the two oldest files are
    // deleted from disk.
    ASSERT_EQ(mine.size(), kHistoryKept) << mine;
    for (std::size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i]["path"], kept[kept.size() - 1 - i]) << i;
    EXPECT_FALSE(std::filesystem::exists(kept[0]));
    EXPECT_FALSE(std::filesystem::exists(kept[1]));
    const json theirs = ok("list_history", {{"rootPath", other.root()}});
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0]["rootPath"], other.root());
    // The other folder's single kept scan is not trimmed with this folder's history, so the full
    // list is one longer.
    EXPECT_EQ(ok("list_history", json::object()).size(), kHistoryKept + 1);

    // Off: nothing more is kept; the scan options stay in the settings file beside the switch.
    ok("set_scan_options", {{"exclude", {"*.tmp"}}, {"oneFileSystem", false}});
    EXPECT_EQ(ok("set_history_options", {{"keep", false}})["keep"], false);
    EXPECT_EQ(ok("keep_scan", {{"generation", scan()}}), (json{{"kept", false}}));
    EXPECT_EQ(ok("list_history", {{"rootPath", tree.root()}}).size(), kHistoryKept);
    EXPECT_EQ(ok("scan_options", json::object())["exclude"], json::array({"*.tmp"}));
    EXPECT_EQ(ok("history_options", json::object())["keep"], false);
    ok("set_history_options", {{"keep", true}});
    EXPECT_EQ(ok("scan_options", json::object())["exclude"], json::array({"*.tmp"}));

    // A saved scan opened again is not kept a second time.
    const json opened = ok("open_scan", {{"path", kept.back()}});
    EXPECT_EQ(ok("keep_scan", {{"generation", opened["generation"]}})["kept"], false);
}

// Compare mode: the live folder's children with their change, the old ones gone, and the map's
// items by state; a folder that is new has nothing gone.
TEST_F(HistoryCommands, ComparesEachFolderWithTheSavedScan) {
    // With the fixture's files, the old total is 100 + 50 + 7 + 5 + 30 = 192. After the changes it
    // is 400 + 5 + 2 + 9 = 416, a growth of 224.
    tree.file("a/keep", 5).file("old", 30);
    const std::uint64_t g1 = scan();
    const std::string path = files.path("then.qscan");
    ok("save_scan", {{"generation", g1}, {"path", path}});
    tree.file("a/one", 400).file("b", 2).remove("a/two").remove("old").file("fresh/n", 9);
    const std::uint64_t g = scan();
    // compare_folder needs start_compare first.
    EXPECT_EQ(error("compare_folder", {{"generation", g}, {"id", 0}}), "No saved scan is being compared.");
    const json started = ok("start_compare", {{"generation", g}, {"path", path}});
    EXPECT_EQ(started["old"]["size"], 192);
    EXPECT_EQ(started["new"]["size"], 416);
    EXPECT_EQ(started["sizeDelta"], 224);
    EXPECT_EQ(started["state"], "grown");

    const auto id_of = [&](const json& page, std::string_view name) {
        for (const json& r : page["items"])
            if (r["name"] == name) return r["id"].get<std::uint32_t>();
        ADD_FAILURE() << "no " << name;
        return 0u;
    };
    const json top = ok("children", {{"generation", g}, {"id", 0}});
    const json root = ok("compare_folder", {{"generation", g}, {"id", 0}});
    std::map<std::uint32_t, std::pair<std::int64_t, std::string>> by_id;
    for (const json& c : root["items"]) by_id[c["id"]] = {c["sizeDelta"].get<std::int64_t>(), c["state"]};
    const std::uint32_t a = id_of(top, "a");
    // a went from 155 to 405, so +250 and grown.
    EXPECT_EQ(by_id[a], (std::pair<std::int64_t, std::string>{250, "grown"}));
    EXPECT_EQ(by_id[id_of(top, "b")], (std::pair<std::int64_t, std::string>{-5, "shrunk"}));
    EXPECT_EQ(by_id[id_of(top, "fresh")], (std::pair<std::int64_t, std::string>{9, "new"}));
    // Unchanged children are left out of items; only the three that changed appear.
    EXPECT_EQ(by_id.size(), 3u) << root;  // nothing else changed
    ASSERT_EQ(root["gone"].size(), 1u);
    EXPECT_EQ(root["gone"][0]["name"], "old");
    EXPECT_EQ(root["gone"][0]["size"], 30);
    EXPECT_EQ(root["gone"][0]["isDir"], false);

    const json in_a = ok("compare_folder", {{"generation", g}, {"id", a}});
    ASSERT_EQ(in_a["gone"].size(), 1u);
    EXPECT_EQ(in_a["gone"][0]["name"], "two");
    // one grew from 100 to 400 (+300); keep is unchanged and left out, and two is listed as gone.
    ASSERT_EQ(in_a["items"].size(), 1u);  // one grew; keep stayed as it was
    EXPECT_EQ(in_a["items"][0]["sizeDelta"], 300);
    const std::uint32_t fresh = id_of(top, "fresh");
    const json in_fresh = ok("compare_folder", {{"generation", g}, {"id", fresh}});
    EXPECT_EQ(in_fresh["state"], "new");
    EXPECT_EQ(in_fresh["gone"], json::array());

    const std::uint32_t keep = id_of(ok("children", {{"generation", g}, {"id", a}}), "keep");
    const json map = ok("compare_map", {{"generation", g},
                                        {"ids", fmt::format("0,{},{},{},{},999999", a, id_of(top, "b"), fresh, keep)}});
    // From these rows: grown is 1, shrunk 2, new 3, and 0 covers both unchanged keep and the
    // unknown id 999999, which is not refused.
    EXPECT_EQ(map["state"], json::array({1, 1, 2, 3, 0, 0}));
    EXPECT_EQ(map["sizeDelta"], json::array({224, 250, -5, 9, 0, 0}));
    // A non-numeric id fails the whole request, and the error names the bad token.
    EXPECT_TRUE(error("compare_map", {{"generation", g}, {"ids", "1,x"}}).starts_with("compare_map: \"x\""));
    EXPECT_EQ(error("compare_folder", {{"generation", g + 5}, {"id", 0}}), "STALE");
    ok("end_compare", json::object());
    // After end_compare, every compare command is refused again.
    EXPECT_EQ(error("compare_map", {{"generation", g}, {"ids", "0"}}), "No saved scan is being compared.");
}

// Browser mode moves files through commands: a download in parts, an upload in parts that
// opens as open_scan opens a file; parts out of order are refused.
TEST_F(HistoryCommands, SavedScansTravelToAndFromThePageInParts) {
    // 6000 files with 200-character names make the json export large enough to need several parts.
    // Their sizes 1..6000 add 6000*6001/2 bytes to the 157.
    for (int i = 0; i < 6000; ++i) tree.file(fmt::format("many/{:05}-{}", i, std::string(200, 'n')), 1 + i);
    const std::uint64_t g = scan();
    std::string b64;
    std::uint64_t offset = 0, total = 0;
    for (int part = 0;; ++part) {
        const json p = ok("scan_file_part", {{"generation", g}, {"format", "json"}, {"offset", offset}});
        ASSERT_EQ(p["offset"], offset);
        EXPECT_TRUE(p["name"].get<std::string>().ends_with(".json")) << p["name"];
        total = p["total"].get<std::uint64_t>();
        const std::string data = p["data"].get<std::string>();
        ASSERT_FALSE(data.empty());
        b64 += data;
        // Base64 decodes 4 characters to 3 bytes, less one byte per '='. For example, 8 characters
        // ending in "=" give 6 - 1 = 5 bytes. The next request must ask for exactly that offset.
        offset += data.size() / 4 * 3 - (data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0);
        if (offset >= total) {
            EXPECT_GT(part, 0) << "the file should need more than one part";
            break;
        }
    }
    EXPECT_EQ(error("scan_file_part", {{"generation", g}, {"format", "txt"}, {"offset", 0}}),
              "txt is not a form scans are saved in: qscan, json or csv.");
    // A later request at a nonzero offset finds nothing being sent and is refused.
    EXPECT_EQ(error("scan_file_part", {{"generation", g}, {"format", "json"}, {"offset", 10}}),
              "The saved scan is no longer being sent; save it again.");

    // Sent back in two parts cut at a multiple of four characters.
    const std::size_t cut = b64.size() / 8 * 4;
    const std::uint64_t first_bytes = cut / 4 * 3;
    EXPECT_EQ(ok("open_scan_part", {{"offset", 0}, {"data", b64.substr(0, cut)}, {"last", false}}), json());
    // An offset one byte past what has arrived is refused. The test then restarts from offset 0.
    EXPECT_EQ(error("open_scan_part", {{"offset", first_bytes + 1}, {"data", b64.substr(cut)}, {"last", true}}),
              "The parts of the saved scan arrived out of order; open it again.");
    ok("open_scan_part", {{"offset", 0}, {"data", b64.substr(0, cut)}, {"last", false}});
    const json opened = ok("open_scan_part", {{"offset", first_bytes}, {"data", b64.substr(cut)}, {"last", true}});
    EXPECT_EQ(opened["root"]["size"], 157 + 6000 * 6001 / 2);
    EXPECT_EQ(opened["root"]["files"], 6003);
    EXPECT_TRUE(opened["root"].contains("savedAt"));
    // "abc" is not valid base64 of four-character groups, so the part cannot be decoded.
    EXPECT_EQ(error("open_scan_part", {{"offset", 0}, {"data", "abc"}, {"last", true}}),
              "A part of the saved scan could not be read; open it again.");
}


// The options a scan was made with stay with its saved scan: opened again, and saved again.
TEST_F(HistoryCommands, OpenedScansKeepTheirOptions) {
    tree.file("skip.tmp", 3);
    // skip.tmp is excluded, so the total stays 157. Only the exclude pattern is later found in the
    // saved options, as "--exclude=*.tmp".
    const json scanned = ok("start_scan", {{"path", tree.root()}, {"exclude", {"*.tmp"}}, {"oneFileSystem", false}});
    ok("save_scan", {{"generation", scanned["generation"]}, {"path", files.path("first.qscan")}});
    const json opened = ok("open_scan", {{"path", files.path("first.qscan")}});
    EXPECT_EQ(opened["root"]["excludePatterns"], 1);
    EXPECT_EQ(opened["root"]["size"], 157);
    ok("save_scan", {{"generation", opened["generation"]}, {"path", files.path("second.qscan")}});
    std::ifstream in(files.path("second.qscan"), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reads the second file's header directly, to show the options survived opening and saving
    // again.
    const auto info = history::read_snapshot_info(bytes);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->options, std::vector<std::string>{"--exclude=*.tmp"});
}

}  // namespace
}  // namespace qd::commands
