// rename_node where POSIX file systems answer in their own way: the error a taken name or a long
// name gives, names that are not UTF-8, and rename(2) that must never replace.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.h"
#include "support/item_fixture.h"

namespace qd::test {
namespace {

class RenameCommand : public ItemFixture {};

TEST_F(RenameCommand, TakenNameLeavesBothItemsAlone) {
    tree.file("x", 1).file("y", 2);
    scan();
    auto r = call(table, "rename_node", item_args(1, id_of("x"), ",\"name\":\"y\""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "An item named y already exists here.");
    EXPECT_NE(log_text().find("ERROR: rename failed for " + tree.path("x") + ": File exists (os error 17)"),
              std::string::npos) << log_text();
    struct stat st;
    ASSERT_EQ(lstat(tree.path("x").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);
    ASSERT_EQ(lstat(tree.path("y").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(record(id_of("x"))->name, "x");
    EXPECT_FALSE(state.busy->load());
}

TEST_F(RenameCommand, NameTooLongForTheFileSystemFailsAsASentence) {
    tree.file("f", 1);
    scan();
    // 85 three-byte characters: 255 bytes, the limit Linux's rule and ext4 share; one more is
    // refused by the rule before the disk is asked.
    std::string fits, too_long;
    for (int i = 0; i < 85; ++i) fits += "\xE2\x82\xAC";
    too_long = fits + "\xE2\x82\xAC";  // 258 bytes
    auto r = call(table, "rename_node", item_args(1, id_of("f"), ",\"name\":\"" + too_long + "\""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The name is too long: at most 255 bytes.");
    r = call(table, "rename_node", item_args(1, id_of("f"), ",\"name\":\"" + fits + "\""));
    EXPECT_TRUE(r.has_value()) << r.error();
}

// An item whose on-disk name is not UTF-8 gets a proper name; later commands find it by the
// new name.
TEST_F(RenameCommand, ReplacesTheOnDiskNameOfANonUtf8Item) {
    const std::string bad = std::string("old") + char(0xFF);
    tree.file(bad, 4);
    scan();
    const auto id = id_of("old\xEF\xBF\xBD");
    auto r = call(table, "rename_node", item_args(1, id, ",\"name\":\"new\""));
    ASSERT_TRUE(r.has_value()) << r.error();
    struct stat st;
    EXPECT_EQ(lstat(tree.path("new").c_str(), &st), 0);
    {
        auto g = commands::lock_tree(*state.stored_scan);
        EXPECT_EQ(g.stored()->tree.path_of(id), tree.path("new"));
    }
    r = call(table, "rename_node", item_args(1, id, ",\"name\":\"newer\""));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(lstat(tree.path("newer").c_str(), &st), 0);
}

TEST(RenameItem, NeverReplaces) {
    TempTree t;
    t.file("a", 1).dir("d");
    auto r = platform::rename_item(t.path("a"), "d");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EEXIST);
    EXPECT_FALSE(platform::rename_item(t.path("missing"), "z").has_value());
    EXPECT_FALSE(platform::rename_item(t.path("a"), "x/y").has_value());
    EXPECT_TRUE(platform::rename_item(t.path("a"), "b").has_value());
}

// Linux's rules judge the name: a name Windows refuses is renamed on disk,
// and one longer than the system stores is refused before anything is touched.
TEST_F(RenameCommand, PlatformRulesJudgeTheName) {
    tree.file("f", 1);
    scan();
    std::string too_long;
    for (int i = 0; i < 86; ++i) too_long += "\xE2\x82\xAC";  // 258 bytes
    auto r = call(table, "rename_node", item_args(1, id_of("f"), ",\"name\":\"" + too_long + "\""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The name is too long: at most 255 bytes.");
    r = call(table, "rename_node", item_args(1, id_of("f"), ",\"name\":\"a:b. \""));
    ASSERT_TRUE(r.has_value()) << r.error();
    struct stat st;
    EXPECT_EQ(lstat(tree.path("a:b. ").c_str(), &st), 0);
    EXPECT_NE(lstat(tree.path("f").c_str(), &st), 0);
}

}  // namespace
}  // namespace qd::test
