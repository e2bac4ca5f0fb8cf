// delete_node over real folders: permanent removal, the trash (fake for the command logic) and the
// order of its answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/trash.h"
#include "platform/words.h"
#include "support/item_fixture.h"

namespace qd::test {
namespace {

// Tests the path with symlink_status, so a dangling symlink still counts as present; plain exists
// would follow the link and report false.
bool exists_nofollow(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

// Uses ItemFixture for the temporary tree, scan(), id_of, record, call, the command table, the
// fake trash, the log and the busy flag.
class DeleteCommand : public ItemFixture {};

// Before the delete: dir holds 5 + 7 = 12 and top holds 112. Removing five (5 bytes) leaves dir at
// 7 with 1 file, and top and the root at 107 with 2 files.
TEST_F(DeleteCommand, PermanentDeleteOfAFileLowersEveryAncestor) {
    tree.file("top/dir/five", 5).file("top/dir/seven", 7).file("top/other", 100);
    scan();
    const auto five = id_of("top/dir/five");
    const auto dir = id_of("top/dir");

    // The generation passed must be the one scan() stored, here 1; the extra argument asks for
    // permanent removal instead of the trash.
    auto r = call(table, "delete_node", item_args(1, five, ",\"permanent\":true"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_NE(r->find("{\"deleted\":true,\"root\":{\"id\":0,"), std::string::npos) << *r;
    EXPECT_NE(r->find("\"size\":107,\"files\":2,"), std::string::npos) << *r;
    EXPECT_EQ(record(dir)->size, 7u);
    EXPECT_EQ(record(dir)->files, 1u);
    EXPECT_EQ(record(id_of("top"))->size, 107u);
    // What the page needs to follow without fetching: the new totals of every ancestor, the
    // item that left, and the folder that lost a child.
    const auto delta = nlohmann::json::parse(*r)["delta"];
    // The changed list runs from the root downward: root 0, then top, then dir.
    std::vector<std::uint32_t> changed;
    for (const auto& c : delta["changed"]) changed.push_back(c["id"]);
    EXPECT_EQ(changed, (std::vector<std::uint32_t>{0, id_of("top"), dir}));
    EXPECT_EQ(delta["changed"][2]["size"], 7);
    EXPECT_EQ(delta["removed"], nlohmann::json::array({five}));
    EXPECT_EQ(delta["reordered"], nlohmann::json::parse("[{\"id\":" + std::to_string(dir) + ",\"childCount\":1}]"));
    EXPECT_FALSE(exists_nofollow(tree.path("top/dir/five")));
    // The same id again is STALE because the item is no longer in the stored tree.
    EXPECT_EQ(call(table, "delete_node", item_args(1, five, ",\"permanent\":true")).error(), "STALE");
    EXPECT_NE(log_text().find("deleted permanently: " + tree.path("top/dir/five")), std::string::npos);
    // The command must release the busy flag once it has finished.
    EXPECT_FALSE(state.busy->load());
}

// The root counts a, b and c as dirs. Deleting b takes b and its one subfolder c, so the count is
// 3 - (1 + 1) = 1. Files x and y go, leaving only z.
TEST_F(DeleteCommand, DeletingAFolderLowersDirsByItsOwnPlusOne) {
    tree.file("a/b/c/x", 1).file("a/b/y", 1).file("a/z", 1);
    scan();
    const auto before = record(0)->dirs;  // a, b, c
    ASSERT_EQ(before, 3u);
    auto r = call(table, "delete_node", item_args(1, id_of("a/b"), ",\"permanent\":true"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(record(0)->dirs, 1u);
    EXPECT_EQ(record(0)->files, 1u);
}

// scan(3) stores generation 3, so item_args(2, ...) names an older tree.
TEST_F(DeleteCommand, StaleChecksComeFirst) {
    tree.file("a", 1);
    scan(3);
    const std::string perm = ",\"permanent\":true";
    // Id 0 is the scanned root and is refused as STALE, like a wrong generation or an unknown id.
    EXPECT_EQ(call(table, "delete_node", item_args(3, 0, perm)).error(), "STALE") << "the root is never deleted";
    EXPECT_EQ(call(table, "delete_node", item_args(2, id_of("a"), perm)).error(), "STALE");
    EXPECT_EQ(call(table, "delete_node", item_args(3, 999, perm)).error(), "STALE");
    // Stale before busy.
    state.busy->store(true);
    // With the busy flag set, an unknown id still answers STALE. Only a valid item reaches the
    // busy check and gets BUSY, and nothing is deleted.
    EXPECT_EQ(call(table, "delete_node", item_args(3, 999, perm)).error(), "STALE");
    EXPECT_EQ(call(table, "delete_node", item_args(3, id_of("a"), perm)).error(), "BUSY");
    state.busy->store(false);
    EXPECT_TRUE(exists_nofollow(tree.path("a")));
}

// When the folder has no recycle bin, a non-permanent delete is refused with NO_RECYCLE_BIN.
TEST_F(DeleteCommand, NoRecycleBinIsAnsweredBeforeTheBusyFlag) {
    tree.file("usb-file", 4);
    scan();
    trash.set_has_bin(false);
    state.busy->store(true);  // another long operation: the bin check still answers first
    EXPECT_EQ(call(table, "delete_node", item_args(1, id_of("usb-file"), ",\"permanent\":false")).error(),
              "NO_RECYCLE_BIN");
    // The refusal leaves the busy flag as another operation set it; it neither takes nor clears
    // it.
    EXPECT_TRUE(state.busy->load());
    state.busy->store(false);
    // The page's second call, permanent, deletes it.
    auto r = call(table, "delete_node", item_args(1, id_of("usb-file"), ",\"permanent\":true"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(exists_nofollow(tree.path("usb-file")));
    // The permanent path never calls the trash, so the fake recorded nothing.
    EXPECT_TRUE(trash.recycled().empty());
}

// Sizes 2 + 3 + 4 = 9. After a goes to the bin the root holds 7, and the two later outcomes must
// leave it at 7.
TEST_F(DeleteCommand, TrashOutcomes) {
    tree.file("a", 2).file("b", 3).file("c", 4);
    scan();
    // Moved to the bin: gone, logged with the mode word.
    auto r = call(table, "delete_node", item_args(1, id_of("a"), ",\"permanent\":false"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_NE(r->find("\"deleted\":true"), std::string::npos);
    EXPECT_EQ(trash.recycled(), std::vector<std::string>{tree.path("a")});
    // The log line carries the mode word from the platform's word table rather than a fixed
    // string.
    const std::string to_trash(platform::words().delete_to_trash_log);
    EXPECT_NE(log_text().find("deleted " + to_trash + ": " + tree.path("a")), std::string::npos);

    // Reported success but the item is still there (a cancelled dialog): deleted false, no line.
    trash.set_keep_items(true);
    // set_keep_items makes the fake trash report success but leave the file, so the command
    // answers deleted false and changes no totals.
    r = call(table, "delete_node", item_args(1, id_of("b"), ",\"permanent\":false"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_NE(r->find("{\"deleted\":false,\"root\":{"), std::string::npos) << *r;
    // b (3 bytes) is still counted, so the root stays at 2 + ... no: 3 + 4 = 7.
    EXPECT_EQ(record(0)->size, 7u);

    // A failing trash: the sentence and the ERROR line, the tree untouched.
    trash.set_failure("Unable to trash file across filesystem boundaries");
    // set_failure makes recycling fail with that message. The reply is a sentence naming the path,
    // and the log gets an ERROR line.
    r = call(table, "delete_node", item_args(1, id_of("c"), ",\"permanent\":false"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Could not delete " + tree.path("c") + ": Unable to trash file across filesystem boundaries");
    EXPECT_NE(log_text().find("ERROR: delete " + to_trash + " failed for " + tree.path("c") +
                              ": Unable to trash file across filesystem boundaries"),
              std::string::npos);
    EXPECT_EQ(record(0)->size, 7u);
    // The busy flag is released on the failure path too.
    EXPECT_FALSE(state.busy->load());
}

// scan(1) stores generation 1, which the direct delete_node call below passes.
TEST_F(DeleteCommand, TreeReplacedMeanwhileAnswersANullRoot) {
    tree.file("a", 1);
    scan(1);
    // A slow trash during which a new scan is stored.
    struct SwappingTrash final : platform::Trash {
        ItemFixture* f;
        bool has_recycle_bin(std::string_view) override { return true; }
        // Removes the item as a real trash would, then raises the stored scan's generation to 2
        // under the tree lock. This stands for a new scan arriving while the recycle runs.
        std::expected<void, platform::RecycleError> recycle_item(platform::OpenItem& item, std::uint64_t) override {
            (void)platform::remove_item(item, item.name);
            auto g = commands::lock_tree(*state->stored_scan);
            g.stored()->generation = 2;
            return {};
        }
        commands::AppState* state;
    } swapping;
    swapping.state = &state;
    // A copy of the fixture's services with only the trash swapped, so delete_node uses the
    // swapping fake.
    commands::ShellServices sv = services;
    sv.trash = &swapping;
    auto r = commands::delete_node(state, sv, 1, id_of("a"), commands::Delete::ToRecycleBin);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->deleted);
    // The item is gone, so deleted is true. The stored tree no longer has generation 1, so no root
    // totals are sent back.
    EXPECT_FALSE(r->root.has_value());
}

}  // namespace
}  // namespace qd::test
