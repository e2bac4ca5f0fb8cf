// Reaching, removing and renaming scanned items on Windows, with real files in the temporary
// folder, and the rules Wine cannot show (links, junctions, cloud folders) as tables.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/win32/fs_ops_win32.h"
#include "platform/win32/item_path_win32.h"
#include "support/win32/win_tree.h"

namespace qd::platform {
namespace {

using test::WinTree;
using win32_impl::Reached;

constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY;
constexpr DWORD kReparse = FILE_ATTRIBUTE_REPARSE_POINT;

TEST(ReachedKind, NameSurrogatesAreLinksOtherReparsePointsKeepTheirKind) {
    struct Case {
        DWORD attributes, tag;
        Reached expected;
    } cases[] = {
        {FILE_ATTRIBUTE_ARCHIVE, 0, Reached::File},
        {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, 0, Reached::File},
        {kDir, 0, Reached::Folder},
        {kReparse, 0xA000000C, Reached::Link},           // file symbolic link
        {kReparse | kDir, 0xA000000C, Reached::Link},    // folder symbolic link
        {kReparse | kDir, 0xA0000003, Reached::Link},    // junction or volume mount point
        {kReparse, 0xA000001D, Reached::Link},           // WSL symbolic link
        {kReparse | kDir, 0x9000601A, Reached::Folder},  // cloud folder (OneDrive)
        {kReparse, 0x9000001A, Reached::File},           // cloud placeholder file
        {kReparse, 0x80000013, Reached::File},           // deduplicated file
        {kReparse, 0x80000023, Reached::File},           // AF_UNIX socket
        {kDir, 0xA0000003, Reached::Folder},             // a tag without the attribute means nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(win32_impl::reached_kind(c.attributes, c.tag), c.expected)
            << std::hex << c.attributes << " " << c.tag;
}

TEST(PathForms, LongAndPlainForms) {
    struct Case {
        std::string_view in;
        std::wstring_view extended;
    } cases[] = {
        {"C:\\Data\\a.txt", L"\\\\?\\C:\\Data\\a.txt"},
        {"C:\\", L"\\\\?\\C:\\"},
        {"c:/Data/./x/../y\\", L"\\\\?\\c:\\Data\\y"},
        {"C:\\..\\..\\a", L"\\\\?\\C:\\a"},
        {"C:\\Data\\ends in a dot.", L"\\\\?\\C:\\Data\\ends in a dot."},  // kept: names are taken as they are
        {"\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
        {"\\\\?\\C:\\Data\\..\\x", L"\\\\?\\C:\\Data\\..\\x"},  // the system's own rule: verbatim
        {"\\\\.\\PhysicalDrive0", L"\\\\.\\PhysicalDrive0"},
    };
    for (const Case& c : cases) EXPECT_EQ(win32_impl::win32_path(c.in), c.extended) << c.in;

    const std::string deep = "C:\\" + std::string(300, 'a') + "\\" + std::string(300, 'b');
    EXPECT_EQ(win32_impl::win32_path(deep), L"\\\\?\\" + test::wide(deep)) << "past MAX_PATH";

    EXPECT_EQ(win32_impl::plain_form(L"\\\\?\\C:\\Data"), L"C:\\Data");
    EXPECT_EQ(win32_impl::plain_form(L"\\\\?\\UNC\\server\\share\\x"), L"\\\\server\\share\\x");
    EXPECT_EQ(win32_impl::plain_form(L"\\\\?\\Volume{1234}\\x"), L"\\\\?\\Volume{1234}\\x");
    EXPECT_EQ(win32_impl::plain_form(L"D:\\x"), L"D:\\x");
}

TEST(PlainNames, NothingThatReachesPastItsFolder) {
    const std::u16string_view bad[] = {u"", u".", u"..", u"a\\b", u"a/b", u"file:stream", std::u16string_view(u"a\0b", 3)};
    for (std::u16string_view name : bad) EXPECT_FALSE(win32_impl::is_plain_name(name));
    const std::u16string_view good[] = {u"a", u"...", u" lead", u"\U0001F600.txt", std::u16string_view(u"\xD800x", 2)};
    for (std::u16string_view name : good) EXPECT_TRUE(win32_impl::is_plain_name(name));
}

TEST(MountWithin, FirstVolumeMountedAtOrBelowAPath) {
    const std::vector<std::wstring> mounts = {L"C:\\", L"D:\\", L"C:\\Data\\Disk2\\", L"C:\\Data\\Disk20\\"};
    EXPECT_EQ(win32_impl::first_mount_within(L"c:\\DATA", mounts), L"C:\\Data\\Disk2") << "case does not matter";
    EXPECT_EQ(win32_impl::first_mount_within(L"C:\\Data\\Disk2\\", mounts), L"C:\\Data\\Disk2");
    EXPECT_EQ(win32_impl::first_mount_within(L"C:\\Data\\Disk", mounts), std::nullopt) << "a prefix of a name is not a folder";
    EXPECT_EQ(win32_impl::first_mount_within(L"D:\\x", mounts), std::nullopt);
    EXPECT_EQ(win32_impl::first_mount_within(L"D:\\", mounts), L"D:\\");
}

// A scanned tree's item, reached as the tree names it.
std::expected<OpenItem, ReachError> reach(const WinTree& t, std::vector<std::string_view> names, EntryKind kind) {
    return open_scanned_item(t.root(), path_identity(t.root()), names, kind);
}

TEST(ReachItem, FollowsTheTreeAndNoticesEveryChange) {
    WinTree t;
    t.file("a/b/f.txt", "12345").dir("a/c");

    auto file = reach(t, {"a", "b", "f.txt"}, EntryKind::File);
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(check_item(*file).has_value());
    const auto now = current_path(*file);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(path_identity(*now), path_identity(t.path("a/b/f.txt"))) << *now;
    EXPECT_TRUE(check_path(*file, t.path("a/b/f.txt")).has_value());
    EXPECT_TRUE(check_path(*file, t.path("a/c/f.txt")).error().changed) << "another folder";

    auto root = reach(t, {}, EntryKind::Folder);
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(check_path(*root, t.root()).has_value());
    EXPECT_TRUE(reach(t, {}, EntryKind::File).error().changed);

    // Of another kind, or gone.
    EXPECT_TRUE(reach(t, {"a", "b", "f.txt"}, EntryKind::Folder).error().changed);
    EXPECT_TRUE(reach(t, {"a", "b"}, EntryKind::File).error().changed);
    EXPECT_TRUE(reach(t, {"a", "missing", "f.txt"}, EntryKind::File).error().changed);
    EXPECT_TRUE(reach(t, {"a", "b", "f.txt", "x"}, EntryKind::File).error().changed) << "a file on the way";
    EXPECT_TRUE(reach(t, {"a", "..", "a"}, EntryKind::Folder).error().changed) << "no name leaves its folder";

    // The scanned folder must still be the one scanned.
    EXPECT_TRUE(open_scanned_item(t.root(), path_identity(t.path("a")), {}, EntryKind::Folder).error().changed);

    // A folder replaced by a new one of the same name is not the folder that was reached (the
    // old one is kept aside, so the new one cannot get its file index).
    auto folder = reach(t, {"a", "c"}, EntryKind::Folder);
    ASSERT_TRUE(folder.has_value());
    ASSERT_TRUE(MoveFileW(t.wpath("a/c").c_str(), t.wpath("a/c.old").c_str()));
    t.dir("a/c");
    EXPECT_TRUE(check_item(*folder).error().changed);

    // Moved away: the held item follows its folder, the old path does not lead to it. Where the
    // system cannot name the moved folder's new place (Wine keeps the old name with the handle)
    // the answer is "changed", never the old path.
    ASSERT_TRUE(MoveFileW(t.wpath("a/b").c_str(), t.wpath("a/moved").c_str()));
    EXPECT_TRUE(check_item(*file).has_value());
    if (const auto moved = current_path(*file))
        EXPECT_EQ(path_identity(*moved), path_identity(t.path("a/moved/f.txt"))) << *moved;
    else
        EXPECT_TRUE(moved.error().changed);
    EXPECT_TRUE(check_path(*file, t.path("a/b/f.txt")).error().changed);
    EXPECT_TRUE(reach(t, {"a", "b", "f.txt"}, EntryKind::File).error().changed);
}

TEST(ReachItem, DeeperThanMaxPath) {
    WinTree t;
    std::string rel;
    std::vector<std::string_view> names;
    const std::string level(60, 'd');
    for (int i = 0; i < 8; ++i) {
        rel += (rel.empty() ? "" : "/") + level;
        names.push_back(level);
    }
    t.file(rel + "/leaf.txt", "x");
    names.push_back("leaf.txt");
    ASSERT_GT(t.path(rel).size(), 480u);
    {
        auto leaf = reach(t, names, EntryKind::File);
        ASSERT_TRUE(leaf.has_value());
        EXPECT_EQ(probe_item(*leaf).presence, ItemPresence::Present);
    }  // its folder's handle closed: a folder deleted the classic way goes only after that

    names.resize(1);
    auto top = reach(t, names, EntryKind::Folder);
    ASSERT_TRUE(top.has_value());
    const auto removed = remove_item(*top, t.path(level));
    ASSERT_TRUE(removed.has_value()) << error_text(removed.error());
    EXPECT_EQ(probe_item(*top).presence, ItemPresence::Gone);
    EXPECT_FALSE(t.exists(level));
}

void note_readonly(void* seen, const std::string& path, SysError) { static_cast<std::vector<std::string>*>(seen)->push_back(path); }

TEST(RemoveItem, EmptiesNestedFoldersAndReadOnlyItems) {
    WinTree t;
    t.file("x/keep.txt", "k")
        .file("x/gone/a.txt", "a")
        .file("x/gone/ro.txt", "r", FILE_ATTRIBUTE_READONLY)
        .file("x/gone/deep/er/b.txt", "b")
        .dir("x/gone/deep/empty")
        .dir("x/gone/rodir")
        .attributes("x/gone/rodir", FILE_ATTRIBUTE_READONLY);

    auto folder = reach(t, {"x", "gone"}, EntryKind::Folder);
    ASSERT_TRUE(folder.has_value());
    std::vector<std::string> readonly_failures;
    const auto removed = remove_item(*folder, t.path("x/gone"), note_readonly, &readonly_failures);
    ASSERT_TRUE(removed.has_value()) << error_text(removed.error());
    EXPECT_TRUE(readonly_failures.empty());
    EXPECT_FALSE(t.exists("x/gone"));
    EXPECT_EQ(probe_item(*folder).presence, ItemPresence::Gone);
    EXPECT_EQ(t.read("x/keep.txt"), "k");

    t.file("x/ro.txt", "r", FILE_ATTRIBUTE_READONLY);
    auto file = reach(t, {"x", "ro.txt"}, EntryKind::File);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(remove_item(*file, t.path("x/ro.txt")).has_value());
    EXPECT_EQ(probe_item(*file).presence, ItemPresence::Gone);
}

TEST(RemoveItem, KeepsWhatIsHeldAndGoesOnWithTheRest) {
    WinTree t;
    t.file("x/a.txt", "a").file("x/locked.txt", "l").file("x/sub/b.txt", "b").file("x/z.txt", "z");
    // Held open without delete sharing, as a program that has the file open does.
    HANDLE held = CreateFileW(t.wpath("x/locked.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    auto folder = reach(t, {"x"}, EntryKind::Folder);
    ASSERT_TRUE(folder.has_value());
    const auto removed = remove_item(*folder, t.path("x"));
    CloseHandle(held);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code, ERROR_SHARING_VIOLATION) << error_text(removed.error());
    EXPECT_TRUE(t.exists("x/locked.txt"));
    for (const char* gone : {"x/a.txt", "x/sub", "x/z.txt"}) EXPECT_FALSE(t.exists(gone)) << gone;
    EXPECT_EQ(probe_item(*folder).presence, ItemPresence::Present);
}

TEST(RemoveItem, RefusesWhatTookTheItemsPlace) {
    WinTree t;
    t.file("x/f", "1").dir("x/d");
    auto file = reach(t, {"x", "f"}, EntryKind::File);
    auto folder = reach(t, {"x", "d"}, EntryKind::Folder);
    ASSERT_TRUE(file && folder);

    // The file became a folder with something in it: nothing of it is emptied.
    ASSERT_TRUE(DeleteFileW(t.wpath("x/f").c_str()));
    t.file("x/f/inside.txt", "i");
    EXPECT_FALSE(remove_item(*file, t.path("x/f")).has_value());
    EXPECT_TRUE(t.exists("x/f/inside.txt"));

    // The folder was replaced by another folder of the same name.
    ASSERT_TRUE(MoveFileW(t.wpath("x/d").c_str(), t.wpath("x/d.old").c_str()));
    t.file("x/d/other.txt", "o");
    EXPECT_FALSE(remove_item(*folder, t.path("x/d")).has_value());
    EXPECT_TRUE(t.exists("x/d/other.txt"));
}

TEST(RemoveTree, ByPath) {
    WinTree t;
    t.file("p/q/r.txt", "r", FILE_ATTRIBUTE_READONLY).file("p/s.txt", "s");
    ASSERT_TRUE(remove_tree(t.path("p")).has_value());
    EXPECT_FALSE(t.exists("p"));
    EXPECT_EQ(probe_item(t.path("p")).presence, ItemPresence::Gone);
    EXPECT_EQ(probe_item(t.path("p/q/r.txt")).presence, ItemPresence::Gone) << "its folder is gone too";
    EXPECT_EQ(remove_tree(t.path("p")).error().code, ERROR_FILE_NOT_FOUND);
}

TEST(RenameItem, InItsFolderNeverReplacing) {
    WinTree t;
    t.file("d/b.txt", "b").file("d/c.txt", "c").dir("d/sub");
    auto b = reach(t, {"d", "b.txt"}, EntryKind::File);
    ASSERT_TRUE(b.has_value());

    const auto taken = rename_item(*b, "c.txt");
    ASSERT_FALSE(taken.has_value());
    EXPECT_TRUE(is_name_taken(taken.error())) << error_text(taken.error());
    EXPECT_EQ(t.read("d/c.txt"), "c");
    EXPECT_TRUE(is_name_taken(rename_item(*b, "SUB").error())) << "names differ only in case";

    for (std::string_view bad : {"x\\y", "x/y", "..", "x:stream", ""}) {
        const auto refused = rename_item(*b, bad);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error().code, ERROR_INVALID_NAME) << bad;
    }

    ASSERT_TRUE(rename_item(*b, " a \U0001F600.txt").has_value());
    EXPECT_EQ(t.read("d/ a \U0001F600.txt"), "b");
    EXPECT_FALSE(t.exists("d/b.txt"));

    auto sub = reach(t, {"d", "sub"}, EntryKind::Folder);
    ASSERT_TRUE(sub.has_value());
    ASSERT_TRUE(rename_item(*sub, "renamed").has_value());
    EXPECT_TRUE(t.exists("d/renamed"));
}

TEST(RenameItem, ByPathWithMoveFileEx) {
    WinTree t;
    t.file("b", "b").file("c", "c");
    const auto taken = rename_item(t.path("b"), "c");
    ASSERT_FALSE(taken.has_value());
    EXPECT_TRUE(is_name_taken(taken.error()));
    ASSERT_TRUE(rename_item(t.path("b"), "a").has_value());
    EXPECT_EQ(t.read("a"), "b");
    EXPECT_EQ(t.read("c"), "c");
}

TEST(RenameInformation, RelativeToTheFolderAndNeverReplacing) {
    // The native structure: the replace flag, then the folder handle, the name's byte count and
    // the name, at the offsets of this machine's layout.
    const HANDLE folder = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x1234));
    const std::vector<std::uint8_t> info = win32_impl::rename_information(folder, u"ab");
    ASSERT_EQ(info.size(), sizeof(void*) == 8 ? 26u : 18u);
    EXPECT_EQ(info[0], 0) << "never replaces";
    HANDLE root = nullptr;
    std::memcpy(&root, info.data() + sizeof(void*), sizeof root);
    EXPECT_EQ(root, folder);
    ULONG length = 0;
    std::memcpy(&length, info.data() + 2 * sizeof(void*), sizeof length);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(info[2 * sizeof(void*) + 4], 'a');
    EXPECT_EQ(info[2 * sizeof(void*) + 6], 'b');
}

}  // namespace
}  // namespace qd::platform
