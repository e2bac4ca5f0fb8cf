// delete_node and rename_node on Windows through the real dispatcher, with the system's own file
// calls and Recycle Bin behind them (under Wine: the prefix's drive and its bin).

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/session_commands.h"
#include "platform/trash.h"
#include "support/item_fixture.h"
#include "support/win32/win_tree.h"

namespace qd::test {
namespace {

bool exists(const std::string& path) {
    return GetFileAttributesW((L"\\\\?\\" + wide(path)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

class WindowsDelete : public ItemFixture {};

// Neither the read-only file nor the 0555 folder may stop the delete; afterwards top holds only
// keep's 100 bytes, and the root counts one folder, top, where five stood before.
TEST_F(WindowsDelete, PermanentDeleteOfNestedFoldersWithReadOnlyItems) {
    tree.file("top/keep", 100).file("top/gone/ro", 5).file("top/gone/sub/deeper/f", 7).dir("top/gone/empty");
    tree.chmod("top/gone/ro", 0444).chmod("top/gone/sub", 0555);
    scan();
    const auto gone = id_of("top/gone");
    auto r = call(table, "delete_node", item_args(1, gone, ",\"permanent\":true"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_NE(r->find("{\"deleted\":true,"), std::string::npos) << *r;
    EXPECT_FALSE(exists(tree.path("top/gone")));
    EXPECT_EQ(record(id_of("top"))->size, 100u);
    EXPECT_EQ(record(0)->dirs, 1u);
    // The same id asked again answers STALE, as the item it named is gone.
    EXPECT_EQ(call(table, "delete_node", item_args(1, gone, ",\"permanent\":true")).error(), "STALE");
}

TEST_F(WindowsDelete, ALockedFileKeepsItsFolderWhichIsRescanned) {
    tree.file("d/a", 1).file("d/locked", 2).file("d/sub/b", 3);
    scan();
    // Opened without FILE_SHARE_DELETE, as a program holding the file does, so only this file can
    // resist the delete.
    HANDLE held = CreateFileW((L"\\\\?\\" + wide(tree.path("d/locked"))).c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto r = call(table, "delete_node", item_args(1, id_of("d"), ",\"permanent\":true"));
    // Closed before any ASSERT can return early, so the handle never outlives the test.
    CloseHandle(held);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Could not delete " + tree.path("d") + ": ")) << r.error();
    // The rest went, and the folder was rescanned: only locked is left, and its 2 bytes are the
    // root's whole size; busy is cleared even on failure.
    EXPECT_EQ(child_names(id_of("d")), std::vector<std::string>{"locked"}) << "the folder shows what is left";
    EXPECT_EQ(record(0)->size, 2u);
    EXPECT_FALSE(state.busy->load());
}

TEST_F(WindowsDelete, ToTheRecycleBin) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute Unix path can be mapped below onto Wine's Z: drive.
    if (!xdg || *xdg != '/') GTEST_SKIP() << "XDG_DATA_HOME names no trash folder for this run";
    // Wine's bin is the desktop's trash folder, which must exist or Wine deletes for good.
    std::wstring bin = L"Z:" + wide(xdg) + L"\\Trash";
    for (wchar_t& c : bin)
        if (c == L'/') c = L'\\';
    // Each call fails harmlessly when the folder already exists, so its result is ignored.
    CreateDirectoryW(bin.c_str(), nullptr);
    CreateDirectoryW((bin + L"\\files").c_str(), nullptr);
    CreateDirectoryW((bin + L"\\info").c_str(), nullptr);

    // A folder at the top, and one whose path is 300 characters and more, past MAX_PATH.
    const std::string stamp = std::to_string(GetTickCount64());
    std::string deep = "qd-deep-" + stamp;
    while (tree.path(deep).size() < 300) deep += "/" + std::string(40, 'd');
    for (const std::string& name : {"qd-bin-" + stamp, deep}) {
        SCOPED_TRACE(tree.path(name).size());
        const std::string leaf = name.substr(name.find_last_of('/') + 1);
        // stays is the root's one lasting file, so after each delete the root's size must fall
        // back to its single byte.
        tree.file(name + "/inner", 6).file("stays", 1);
        scan();
        // A copy of the fixture's services with the real desktop trash, passed straight to
        // delete_node rather than through the table.
        commands::ShellServices real = services;
        real.trash = &platform::desktop_trash();
        auto r = commands::delete_node(state, real, 1, id_of(name), commands::Delete::ToRecycleBin);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(r->deleted);
        EXPECT_FALSE(exists(tree.path(name)));
        // Only the leaf's name is looked for in the bin's files folder, not the full path it had.
        EXPECT_NE(GetFileAttributesW((bin + L"\\files\\" + wide(leaf)).c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(record(0)->size, 1u);
    }
}

class WindowsRename : public ItemFixture {};

TEST_F(WindowsRename, OnDiskInItsFolderAndNeverOverAnotherItem) {
    tree.file("dir/b", 10).file("dir/c", 10).file("dir/sub/x", 1);
    scan();
    const auto b = id_of("dir/b");
    // C differs from the existing c only in case, which Windows treats as the same name.
    auto taken = call(table, "rename_node", item_args(1, b, ",\"name\":\"C\""));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), "An item named C already exists here.") << "names differ only in case";
    EXPECT_TRUE(exists(tree.path("dir/b")));

    auto r = call(table, "rename_node", item_args(1, b, ",\"name\":\" a\""));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_NE(r->find("\"name\":\" a\""), std::string::npos) << *r;
    EXPECT_TRUE(exists(tree.path("dir/ a")));
    EXPECT_FALSE(exists(tree.path("dir/b")));
    // The leading space is kept as typed, and it sorts " a" ahead of c and sub.
    EXPECT_EQ(child_names(id_of("dir")), (std::vector<std::string>{" a", "c", "sub"}));

    auto folder = call(table, "rename_node", item_args(1, id_of("dir/sub"), ",\"name\":\"renamed\""));
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_TRUE(exists(tree.path("dir/renamed/x")));
}

// The page's own Properties panel reads the item's attributes through the held folder handle;
// names are judged by the Windows rules here.
class WindowsSession : public ItemFixture {
protected:
    void SetUp() override {
        ItemFixture::SetUp();
        // Puts item_properties in the table beside the item commands the fixture already has.
        commands::register_session_commands(table);
    }
};

TEST_F(WindowsSession, PropertiesCarryTheAttributesAndNamesFollowWindowsRules) {
    tree.file("d/ro.txt", 3).file("d/plain.txt", 4);
    tree.chmod("d/ro.txt", 0444);
    // Hidden has no POSIX mode to set through chmod, so the attribute is set directly.
    ASSERT_TRUE(SetFileAttributesW((L"\\\\?\\" + wide(tree.path("d/plain.txt"))).c_str(), FILE_ATTRIBUTE_HIDDEN));
    scan();
    auto ro = call(table, "item_properties", item_args(1, id_of("d/ro.txt")));
    ASSERT_TRUE(ro.has_value()) << ro.error();
    EXPECT_NE(ro->find("\"attributes\":[\"Read-only\""), std::string::npos) << *ro;
    EXPECT_EQ(ro->find("\"permissions\""), std::string::npos) << "no POSIX bits on Windows: " << *ro;
    auto hidden = call(table, "item_properties", item_args(1, id_of("d/plain.txt")));
    ASSERT_TRUE(hidden.has_value()) << hidden.error();
    EXPECT_NE(hidden->find("\"Hidden\""), std::string::npos) << *hidden;
    // A colon and a reserved device name, even with an extension, are both refused with the
    // Windows wording.
    EXPECT_EQ(call(table, "rename_node", item_args(1, id_of("d/plain.txt"), ",\"name\":\"a:b\"")).error(),
              "A name cannot contain < > : \" / \\ | ? *");
    EXPECT_EQ(call(table, "rename_node", item_args(1, id_of("d/plain.txt"), ",\"name\":\"aux.txt\"")).error(),
              "This name is reserved by Windows.");
}

// Only the case of letters changes. Whether the file system takes it is its own affair (Wine's
// keeps the old spelling); the answer must say what the disk shows.
TEST_F(WindowsRename, ACaseOnlyRenameAnswersWhatTheDiskShows) {
    tree.file("Report.TXT", 3);
    scan();
    const auto id = id_of("Report.TXT");
    auto r = call(table, "rename_node", item_args(1, id, ",\"name\":\"report.txt\""));
    WIN32_FIND_DATAW found{};
    // FindFirstFileW matches names without regard to case and reports the spelling the disk keeps,
    // whichever rename answer came.
    HANDLE h = FindFirstFileW((L"\\\\?\\" + wide(tree.path("report.txt"))).c_str(), &found);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    const std::wstring on_disk = found.cFileName;
    if (r) {
        EXPECT_EQ(on_disk, L"report.txt") << "answered a rename the disk does not show";
    } else {
        EXPECT_EQ(on_disk, L"Report.TXT");
        EXPECT_TRUE(r.error().starts_with("Could not rename: ")) << r.error();
        EXPECT_EQ(record(id)->name, "Report.TXT") << "the tree keeps the name the disk has";
    }
}

}  // namespace
}  // namespace qd::test
