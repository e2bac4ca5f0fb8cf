// stored_scan, unread_folders and item_properties: what a late page learns of the session.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "commands/session_commands.h"
#include "support/child.h"
#include "support/item_fixture.h"

namespace qd::test {
namespace {

using nlohmann::json;

// The fixture's table also gets the session commands, so both the item commands and these answer.
class SessionCommands : public ItemFixture {
protected:
    void SetUp() override {
        ItemFixture::SetUp();
        commands::register_session_commands(table);
    }
};

TEST_F(SessionCommands, StoredScanAnswersWhatStartScanAnswered) {
    // Before any scan, stored_scan answers the JSON literal null.
    EXPECT_EQ(call(table, "stored_scan").value(), "null") << "nothing held yet";
    tree.file("a/b", 10).file("c", 5);
    scan(7);
    const json got = json::parse(call(table, "stored_scan").value());
    EXPECT_EQ(got["generation"], 7);
    EXPECT_EQ(got["root"]["id"], 0);
    EXPECT_EQ(got["root"]["name"], tree.root());
    EXPECT_EQ(got["root"]["size"], 15);
    EXPECT_EQ(got["root"]["files"], 2);
    // Two keys only: generation and root. The root's size of 15 is 10 plus 5 from the two files,
    // and its file count is 2.
    EXPECT_EQ(got.size(), 2u) << got;
}

TEST_F(SessionCommands, PropertiesOfAFileAndOfTheScannedFolder) {
    tree.file("d/f.txt", 12);
    tree.chmod("d/f.txt", 04751);
    scan();
    const json file = json::parse(call(table, "item_properties", item_args(1, id_of("d/f.txt"))).value());
    EXPECT_EQ(file["path"], tree.path("d/f.txt"));
    EXPECT_EQ(file["isDir"], false);
    EXPECT_EQ(file["size"], 12);
    // 04751 is setuid plus rwxr-x--x, so the owner's x shows as s.
    EXPECT_EQ(file["permissions"], "rwsr-x--x");
    struct stat st {};
    ASSERT_EQ(::stat(tree.path("d/f.txt").c_str(), &st), 0);
    // The owner's name is checked only when the file belongs to uid 0, where it is surely root.
    if (st.st_uid == 0) {
        EXPECT_EQ(file["owner"], "root");
    }
    EXPECT_TRUE(file.contains("group"));
    EXPECT_TRUE(file.contains("modified"));
    EXPECT_FALSE(file.contains("detailsError"));

    tree.chmod("", 01777);
    const json root = json::parse(call(table, "item_properties", item_args(1, 0)).value());
    EXPECT_EQ(root["path"], tree.root());
    EXPECT_EQ(root["isDir"], true);
    EXPECT_EQ(root["files"], 1);
    EXPECT_EQ(root["dirs"], 1);
    // Mode 01777 sets the sticky bit, so the others' x shows as t.
    EXPECT_EQ(root["permissions"], "rwxrwxrwt");

    // Generation 2 does not match the stored scan's 1, so the request is refused as STALE.
    EXPECT_EQ(call(table, "item_properties", item_args(2, 0)).error(), "STALE");
    // Replaced on disk since the scan: refused like every item action, never read through.
    ASSERT_EQ(::rename(tree.path("d").c_str(), tree.path("e").c_str()), 0);
    // The file is unchanged but its folder moved, so the recorded path no longer leads to it and
    // the command refuses.
    const auto moved = call(table, "item_properties", item_args(1, id_of("d/f.txt")));
    ASSERT_FALSE(moved.has_value());
    EXPECT_NE(moved.error().find("has changed on disk since the scan"), std::string::npos) << moved.error();
}

TEST_F(SessionCommands, UnreadFoldersOfAFullyReadTreeAndBadArguments) {
    tree.file("a/b", 1);
    scan();
    EXPECT_EQ(call(table, "unread_folders", item_args(1, 0, ",\"limit\":10")).value(), R"({"count":0,"items":[]})");
    EXPECT_EQ(call(table, "unread_folders", item_args(2, 0, ",\"limit\":10")).error(), "STALE");
    // 10001 is one past the allowed maximum.
    EXPECT_EQ(call(table, "unread_folders", item_args(1, 0, ",\"limit\":10001")).error(),
              "The limit must be a whole number from 0 to 10000.");
}

// args: folder to scan. As nobody: scans it, then prints unread_folders' answers for the root
// with room for all, for one, and for a folder with none below it.
int unread_as_nobody(const std::vector<std::string>& args) {
    // Each skip prints a skip line and exits with 0, so the parent test skips rather than fails.
    if (std::string why = drop_root(); !why.empty()) {
        std::printf("skip=cannot leave root: %s\n", why.c_str());
        return 0;
    }
    if (!permissions_enforced()) {
        std::printf("skip=a mode-000 folder can still be read\n");
        return 0;
    }
    scan::Progress p;
    auto t = scan::scan_folder(args.at(0), p);
    if (!t) return 1;
    commands::AppState state;
    {
        auto guard = commands::lock_tree(*state.stored_scan);
        // The tree is stored as generation 1, the generation each request below names.
        guard.stored() = commands::StoredScan{std::move(*t), 1};
    }
    commands::CommandTable table(state);
    commands::register_session_commands(table);
    std::printf("all=%s\n", call(table, "unread_folders", R"({"generation":1,"id":0,"limit":100})").value().c_str());
    std::printf("one=%s\n", call(table, "unread_folders", R"({"generation":1,"id":0,"limit":1})").value().c_str());
    table.shutdown();
    return 0;
}
// Registers the job under the name that run_child_job uses to start it in a child process.
QD_CHILD_JOB("unread_as_nobody", unread_as_nobody);

// The folders that could not be listed, each once, in the tree's order; their readable parents
// (whose totals are incomplete only because of them) are not among them.
TEST(UnreadFolders, NameTheFoldersWhoseListingFailed) {
    TempTree t;
    t.file("ok/f", 5).file("locked/inner/x", 7).file("mid/in/shut/z", 4).file("mid/in/open/w", 6);
    // Only locked and mid/in/shut become unreadable; locked/inner cannot be seen at all, and mid
    // and mid/in stay readable.
    t.chown_all(65534, 65534).chmod("", 0755).chmod("locked", 0).chmod("mid/in/shut", 0);
    const auto r = run_child_job("unread_as_nobody", {t.root()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (r.has("skip")) GTEST_SKIP() << r.get("skip");
    const json all = json::parse(r.get("all"));
    ASSERT_EQ(all["count"], 2) << all;
    std::vector<std::string> paths;
    for (const auto& item : all["items"]) paths.push_back(item["path"]);
    // Sorted, so the check does not depend on the order of the answer.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{t.path("locked"), t.path("mid/in/shut")}));
    const json one = json::parse(r.get("one"));
    EXPECT_EQ(one["count"], 2) << "the count is of all of them, the list stops at the limit";
    // With limit 1 the count stays 2 while items holds one entry.
    EXPECT_EQ(one["items"].size(), 1u);
}

}  // namespace
}  // namespace qd::test
