// Recycle Bin, clipboard, Explorer and Properties on Windows. The Recycle Bin and the clipboard
// are the real ones (under Wine: the prefix's); Explorer and the Properties sheet are never
// started here (they would start a shell that does not end), only what they would be given.

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "commands/item_commands.h"
#include "platform/clipboard.h"
#include "platform/path.h"
#include "platform/trash.h"
#include "platform/win32/item_path_win32.h"
#include "platform/win32/shell_win32.h"
#include "platform/win32/trash_win32.h"
#include "support/win32/win_tree.h"

namespace qd::platform {
namespace {

using test::WinTree;
using namespace win32_impl;

TEST(ExplorerArgument, FolderOpensFileIsSelected) {
    struct Case {
        std::string_view path;
        ItemKind kind;
        std::wstring_view argument;
    } cases[] = {
        {"C:\\Data\\a.txt", ItemKind::File, L"/select,\"C:\\Data\\a.txt\""},
        {"C:\\Data", ItemKind::Folder, L"\"C:\\Data\""},
        {"C:\\", ItemKind::Folder, L"\"C:\\\""},
        {"C:\\Da\"ta\\a\".txt", ItemKind::File, L"/select,\"C:\\Data\\a.txt\""},  // stays one argument
        {"\\\\?\\C:\\Data\\x", ItemKind::File, L"/select,\"C:\\Data\\x\""},
        {"\\\\server\\share\\\xF0\x9F\x98\x80", ItemKind::Folder, L"\"\\\\server\\share\\\U0001F600\""},
    };
    for (const Case& c : cases) EXPECT_EQ(explorer_argument(c.path, c.kind), c.argument) << c.path;
    EXPECT_EQ(explorer_command_line(L"C:\\Windows\\explorer.exe", L"/select,\"C:\\a b\""),
              L"\"C:\\Windows\\explorer.exe\" /select,\"C:\\a b\"");
}

TEST(PropertiesCall, AFileSystemPath) {
    const PropertiesCall call = properties_call("\\\\?\\D:\\Data\\report.docx");
    EXPECT_EQ(call.object_type, static_cast<DWORD>(SHOP_FILEPATH));
    EXPECT_EQ(call.object, L"D:\\Data\\report.docx");
}

TEST(ComErrorMessage, SystemTextWithoutTrailingWhiteSpaceOrTheCode) {
    const std::string denied = com_error_message(E_ACCESSDENIED);
    ASSERT_FALSE(denied.empty());
    EXPECT_NE(denied.back(), '\n');
    EXPECT_NE(denied.back(), ' ');
    // A code with no message text is expected to come back as its hexadecimal form, written the
    // same way as here.
    EXPECT_EQ(com_error_message(static_cast<HRESULT>(0xA123ABCDL)), "0xA123ABCD");
}

TEST(RecycleRules, TheShellGetsAPathItParsesWithTheItemsOwnName) {
    const std::wstring leaf(40, L'n');
    // fits is 208 characters and is passed on as it is. long_path is 349 characters; its folder's
    // 8.3 form plus the 40-character leaf gives 57.
    const std::wstring fits = L"C:\\data\\" + std::wstring(200, L'a');
    const std::wstring long_path = L"C:\\data\\" + std::wstring(300, L'a') + L"\\" + leaf;
    const std::wstring short_folder = L"C:\\DATA\\AAAAAA~1";
    struct Case {
        std::wstring plain, short_parent, expected;
    } cases[] = {
        {fits, L"", fits},                                                          // short enough as it is
        {long_path, L"\\\\?\\" + short_folder, short_folder + L"\\" + leaf},      // the folder's 8.3 form
        {long_path, short_folder + L"\\", short_folder + L"\\" + leaf},
        {long_path, L"", long_path},                                                // no short names there
        {long_path, L"\\\\?\\C:\\" + std::wstring(250, L'b'), long_path},           // still too long
        {long_path, L"\\\\?\\UNC\\srv\\share\\AAAAAA~1", long_path},
    };
    // The short parent is used only when it is a local path and the result fits. An empty parent,
    // a UNC short parent or a 294-character result each leave the long path unchanged.
    for (const Case& c : cases) EXPECT_EQ(shell_path(c.plain, c.short_parent), c.expected) << c.short_parent.size();
}

TEST(RecycleRules, FixedDrivesOnlyAndTheOlderOperationOnlyWhereNothingWasDone) {
    // Only fixed drives count as having a Recycle Bin.
    for (UINT type : {DRIVE_UNKNOWN, DRIVE_NO_ROOT_DIR, DRIVE_REMOVABLE, DRIVE_REMOTE, DRIVE_CDROM, DRIVE_RAMDISK})
        EXPECT_FALSE(drive_has_recycle_bin(type)) << type;
    EXPECT_TRUE(drive_has_recycle_bin(DRIVE_FIXED));

    // The older operation is used only when a step reports that it is not registered or not
    // implemented. Access denied, or a missing item, is returned as the result.
    EXPECT_TRUE(falls_back(RecycleStep::Create, REGDB_E_CLASSNOTREG));
    EXPECT_TRUE(falls_back(RecycleStep::SetFlags, E_NOTIMPL));
    EXPECT_TRUE(falls_back(RecycleStep::Perform, E_NOTIMPL));
    EXPECT_FALSE(falls_back(RecycleStep::Perform, E_ACCESSDENIED)) << "a real failure is the answer";
    EXPECT_FALSE(falls_back(RecycleStep::ParseItem, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));

    EXPECT_EQ(kRecycleFlags, 0x184050u);
    EXPECT_TRUE(kFallbackFlags & FOF_ALLOWUNDO);
    EXPECT_TRUE(kFallbackFlags & FOF_WANTNUKEWARNING) << "never destroys silently";
    // The list ends in two NULs: four characters of path plus two give a length of 6.
    EXPECT_EQ(double_nul_list(L"C:\\a"), std::wstring(L"C:\\a\0\0", 6));
    EXPECT_NE(shell_operation_error(0x78).find("0x78"), std::string::npos);
    // A Win32 error code gets the same text that error_text gives, while an unrecognised code
    // keeps its number visible in the text.
    EXPECT_EQ(shell_operation_error(ERROR_ACCESS_DENIED), error_text(SysError{ERROR_ACCESS_DENIED}));
}

// The Linux folder that Wine's Recycle Bin moves items to, seen through the prefix's Z: drive
// (XDG_DATA_HOME is set for the test; without the folder Wine would delete for good).
std::wstring wine_trash_files() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (!xdg || *xdg != '/') return {};
    std::wstring dir = L"Z:" + test::wide(xdg) + L"\\Trash";
    for (wchar_t& c : dir)
        if (c == L'/') c = L'\\';
    // Failures are ignored, so folders that already exist are fine. The Trash folder is created
    // first because each later call needs its parent.
    CreateDirectoryW(dir.c_str(), nullptr);
    CreateDirectoryW((dir + L"\\info").c_str(), nullptr);
    CreateDirectoryW((dir + L"\\files").c_str(), nullptr);
    return dir + L"\\files";
}

TEST(RecycleBin, MovesFilesAndFoldersToTheBin) {
    const std::wstring bin = wine_trash_files();
    if (bin.empty()) GTEST_SKIP() << "XDG_DATA_HOME names no trash folder for this run";
    WinTree t;
    // The tick count keeps each run's names apart, so an item left in the bin by an earlier run
    // cannot satisfy the check.
    const std::string unique = "qd-recycled-" + std::to_string(GetTickCount64());
    t.file(unique + ".txt", "content").file(unique + "/inner.txt", "i");
    Trash& trash = desktop_trash();
    EXPECT_TRUE(trash.has_recycle_bin(t.path(unique + ".txt")));

    for (const std::string& rel : {unique + ".txt", unique}) {
        // The item as an action reaches it: its folder's handle and its name.
        const std::string folder(path::parent(t.path(rel), PathStyle::Windows));
        const std::string_view name = rel;
        // Each item is reached as the scan would name it: its parent folder, that folder's
        // identity, and a one-name path below it, marked as folder or file.
        auto item = open_scanned_item(folder, path_identity(folder), std::span(&name, 1),
                                      rel == unique ? EntryKind::Folder : EntryKind::File);
        ASSERT_TRUE(item.has_value()) << rel;
        const auto r = trash.recycle_item(*item, 0);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_FALSE(t.exists(rel));
        // The item must be gone from its place and present in the bin's files folder under the
        // same name.
        EXPECT_NE(GetFileAttributesW((bin + L"\\" + test::wide(rel)).c_str()), INVALID_FILE_ATTRIBUTES)
            << "in the bin: " << rel;
    }
}

std::wstring clipboard_path() {
    // Returns marker text instead of a path when the clipboard cannot be opened or holds anything
    // other than exactly one dropped file.
    if (!OpenClipboard(nullptr)) return L"<not open>";
    std::wstring out = L"<none>";
    if (HANDLE h = GetClipboardData(CF_HDROP)) {
        auto drop = static_cast<HDROP>(h);
        if (DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) == 1) {
            // The first call returns the name's length; the buffer gets one more unit for the NUL,
            // which resize then drops.
            const UINT n = DragQueryFileW(drop, 0, nullptr, 0);
            out.assign(n + 1, L'\0');
            DragQueryFileW(drop, 0, out.data(), n + 1);
            out.resize(n);
        }
    }
    CloseClipboard();
    return out;
}

std::optional<std::uint32_t> clipboard_effect() {
    const UINT format = RegisterClipboardFormatW(L"Preferred DropEffect");
    if (!OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::uint32_t> out;
    // Only a 4-byte block is read as the effect; anything else leaves nullopt.
    if (HANDLE h = GetClipboardData(format); h && GlobalSize(h) == 4) {
        std::uint32_t v = 0;
        std::memcpy(&v, GlobalLock(h), 4);
        GlobalUnlock(h);
        out = v;
    }
    CloseClipboard();
    return out;
}

TEST(Clipboard, FileListAndDropEffectThroughTheRealClipboard) {
    const std::string path = "C:\\Data\\\xF0\x9F\x98\x80 a.txt";
    Clipboard& clipboard = desktop_clipboard();
    ASSERT_TRUE(commands::put_item_on_clipboard(clipboard, path, commands::ClipOp::Cut).has_value());
    EXPECT_EQ(clipboard_path(), test::wide(path));
    // Cut marks the drop effect as move (2), and Copy marks it as copy (1).
    EXPECT_EQ(clipboard_effect(), 2u);

    ASSERT_TRUE(commands::put_item_on_clipboard(clipboard, path, commands::ClipOp::Copy).has_value());
    EXPECT_EQ(clipboard_effect(), 1u);
    ASSERT_TRUE(OpenClipboard(nullptr));
    const HANDLE h = GetClipboardData(CF_HDROP);
    ASSERT_NE(h, nullptr);
    // The 20-byte DROPFILES header, the path's 16 UTF-16 units (32 bytes) and two closing NULs (4
    // bytes) make 56 bytes, with no spare space.
    EXPECT_EQ(GlobalSize(h), 24 + 2 * test::wide(path).size()) << "the block and nothing more";
    CloseClipboard();
}

TEST(Clipboard, BusyWhileAnotherHoldsIt) {
    const std::string before = "C:\\before.txt";
    ASSERT_TRUE(commands::put_item_on_clipboard(desktop_clipboard(), before, commands::ClipOp::Copy).has_value());
    // Manual-reset events: the holder reports that it has tried to open the clipboard, then waits
    // until the call under test has finished.
    HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Another window keeps it open, as a clipboard viewer or another program may.
    std::thread holder([&] {
        // A message-only window gives the holder its own owner, so the clipboard is held by a
        // window other than the one the command uses.
        HWND window = CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        const BOOL ok = OpenClipboard(window);
        SetEvent(opened);
        WaitForSingleObject(release, INFINITE);
        if (ok) CloseClipboard();
        if (window) DestroyWindow(window);
    });
    WaitForSingleObject(opened, INFINITE);
    const auto r = commands::put_item_on_clipboard(desktop_clipboard(), "C:\\after.txt", commands::ClipOp::Cut);
    // The holder is released and joined before any ASSERT, so a failed check cannot return with
    // the thread still running.
    SetEvent(release);
    holder.join();
    CloseHandle(opened);
    CloseHandle(release);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    // A refused put must leave the earlier contents in place.
    EXPECT_EQ(clipboard_path(), test::wide(before)) << "left as it was";
}

TEST(FileUri, DrivesAndShares) {
    // A space and % are percent-encoded; a UNC path turns its server into the URI host, and
    // non-ASCII text is encoded as its UTF-8 bytes.
    EXPECT_EQ(file_uri("C:\\Data\\a b%.txt"), "file:///C:/Data/a%20b%25.txt");
    EXPECT_EQ(file_uri("\\\\server\\share\\x"), "file://server/share/x");
    EXPECT_EQ(file_uri("C:\\\xC3\xA9"), "file:///C:/%C3%A9");
}

}  // namespace
}  // namespace qd::platform
