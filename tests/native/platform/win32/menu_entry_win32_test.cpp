// The menu entry in the real registry (under Wine: the prefix's HKEY_CURRENT_USER), through the
// same commands the page calls, and the command line Explorer then runs.

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "commands/folder_arg.h"
#include "commands/item_commands.h"
#include "platform/menu_entry.h"
#include "platform/win32/menu_entry_win32.h"
#include "support/win32/win_tree.h"

namespace qd::platform {
namespace {

using commands::ContextMenuStatus;
using namespace win32_impl;

// The registry values are built from this path returned by executable_path, so no program needs to
// exist there.
constexpr std::string_view kExe = "C:\\Tools\\Quendrile.exe";
// Per-user verb keys: Directory, Drive and Directory\Background. remove_all and the checks below
// walk all three.
const wchar_t* const kKeys[] = {L"Software\\Classes\\Directory\\shell\\Quendrile",
                                L"Software\\Classes\\Drive\\shell\\Quendrile",
                                L"Software\\Classes\\Directory\\Background\\shell\\Quendrile"};

// Reads only REG_SZ values. A null sub reads the key itself, and a null name reads its default
// value. A missing key, another type, or text over the 2048-byte buffer all come back as
// "<absent>".
std::wstring value(const wchar_t* key, const wchar_t* sub, const wchar_t* name) {
    std::wstring path = key;
    if (sub) path += std::wstring(L"\\") + sub;
    wchar_t buf[1024];
    DWORD bytes = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &bytes) != ERROR_SUCCESS)
        return L"<absent>";
    return buf;
}

void remove_all() {
    // Return codes are ignored, so removing keys that are not there does no harm.
    for (const wchar_t* k : kKeys) RegDeleteTreeW(HKEY_CURRENT_USER, k);
}

class MenuEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears leftovers from an earlier run first, so the first status check starts from
        // Disabled.
        remove_all();
        services.menu_store = user_menu_entry_store();
        exe = kExe;
        // The lambda captures nothing and reads the static exe, so a test can move the program
        // just by assigning exe.
        services.executable_path = [] { return std::expected<std::string, SysError>(exe); };
    }
    void TearDown() override { remove_all(); }

    // .value() throws if the command returns an error, which fails the test at the call that went
    // wrong.
    ContextMenuStatus status() { return commands::context_menu_status(services).value(); }
    ContextMenuStatus set(commands::MenuChange c) { return commands::set_context_menu(services, c).value(); }

    static inline std::string exe;
    commands::ShellServices services;
};

TEST_F(MenuEntry, AddedReportedMadeStaleAndRemoved) {
    EXPECT_EQ(status(), ContextMenuStatus::Disabled);
    EXPECT_EQ(set(commands::MenuChange::Add), ContextMenuStatus::Enabled);
    for (const wchar_t* k : kKeys) {
        EXPECT_EQ(value(k, nullptr, nullptr), L"Analyze with Quendrile");
        EXPECT_EQ(value(k, nullptr, L"Icon"), L"\"C:\\Tools\\Quendrile.exe\",0");
    }
    // Folder and drive targets pass the clicked item as %1, while the background target passes the
    // open folder as %V.
    EXPECT_EQ(value(kKeys[0], L"command", nullptr), L"\"C:\\Tools\\Quendrile.exe\" \"%1\"");
    EXPECT_EQ(value(kKeys[1], L"command", nullptr), L"\"C:\\Tools\\Quendrile.exe\" \"%1\"");
    EXPECT_EQ(value(kKeys[2], L"command", nullptr), L"\"C:\\Tools\\Quendrile.exe\" \"%V\"");

    // Only letter case differs from the stored path, so the entry still counts as current.
    exe = "c:\\tools\\QUENDRILE.EXE";
    EXPECT_EQ(status(), ContextMenuStatus::Enabled) << "paths compare without regard to case";
    exe = "D:\\Moved\\Quendrile.exe";
    // The registry still names the old path, so the entry is Stale, and adding again rewrites
    // every target from the new path.
    EXPECT_EQ(status(), ContextMenuStatus::Stale) << "the program moved";
    EXPECT_EQ(set(commands::MenuChange::Add), ContextMenuStatus::Enabled) << "repaired from the new place";
    EXPECT_EQ(value(kKeys[1], L"command", nullptr), L"\"D:\\Moved\\Quendrile.exe\" \"%1\"");

    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kKeys[1]), ERROR_SUCCESS);
    // With one of the three targets gone, the status is Stale, not Disabled, since the other two
    // remain.
    EXPECT_EQ(status(), ContextMenuStatus::Stale) << "one target deleted by hand";

    // Others' additions below the verb key go with it.
    HKEY extra = nullptr;
    // A subkey that the program did not create, two levels below the verb key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(kKeys[0]) + L"\\other\\deeper").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &extra, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(extra);
    // Remove deletes each verb key with its whole subtree, so the extra key goes too and no key
    // remains to open.
    EXPECT_EQ(set(commands::MenuChange::Remove), ContextMenuStatus::Disabled);
    HKEY gone = nullptr;
    for (const wchar_t* k : kKeys) {
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, k, 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    }
    // Removing when nothing is there still reports Disabled, without an error.
    EXPECT_EQ(set(commands::MenuChange::Remove), ContextMenuStatus::Disabled) << "nothing to remove is fine";
}

TEST_F(MenuEntry, CommandValuesOfEveryTextType) {
    set(commands::MenuChange::Add);
    const std::wstring expected = L"\"C:\\Tools\\Quendrile.exe\" \"%1\"";
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (std::wstring(kKeys[0]) + L"\\command").c_str(), 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    // Writes the default value of the command key with any type. The byte count includes the
    // terminating NULs appended by each call.
    const auto put = [&](DWORD type, const std::wstring& data) {
        RegSetValueExW(key, nullptr, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    };
    put(REG_EXPAND_SZ, expected + L'\0');
    EXPECT_EQ(status(), ContextMenuStatus::Enabled);
    put(REG_MULTI_SZ, expected + L'\0' + L'\0');
    EXPECT_EQ(status(), ContextMenuStatus::Enabled);
    // The two strings read back as "…\nx", which no longer equals the expected command.
    put(REG_MULTI_SZ, expected + L'\0' + L"x" + L'\0' + L'\0');
    EXPECT_EQ(status(), ContextMenuStatus::Stale) << "two strings are another command";
    const DWORD number = 1;
    // A DWORD is not text, so this target reads as absent, which makes the entry Stale.
    RegSetValueExW(key, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    EXPECT_EQ(status(), ContextMenuStatus::Stale) << "not text: that target counts as absent";
    RegCloseKey(key);
}

TEST(MenuEntryText, RegistryValuesAndCommands) {
    // Trailing NULs are cut off. REG_EXPAND_SZ stays unexpanded, MULTI_SZ strings are joined by
    // newlines, and a binary type yields nullopt.
    EXPECT_EQ(registry_text(REG_SZ, std::u16string_view(u"a b\0\0", 5)), u"a b");
    EXPECT_EQ(registry_text(REG_EXPAND_SZ, u"%SystemRoot%\\x"), u"%SystemRoot%\\x") << "not expanded";
    EXPECT_EQ(registry_text(REG_MULTI_SZ, std::u16string_view(u"a\0b\0\0", 5)), u"a\nb");
    EXPECT_EQ(registry_text(REG_BINARY, u"abc"), std::nullopt);
    EXPECT_EQ(program_of_command("\"C:\\a b\\q.exe\" \"%V\""), "C:\\a b\\q.exe");
    // The program is taken only from a quoted first token; an unquoted command yields nullopt.
    EXPECT_EQ(program_of_command("C:\\q.exe %1"), std::nullopt);
    EXPECT_EQ(icon_value("C:\\a b\\q.exe"), "\"C:\\a b\\q.exe\",0");

    EXPECT_TRUE(same_command("\"c:\\tools\\q.exe\" \"%1\"", "\"C:\\Tools\\Q.EXE\" \"%1\""));
    // Commands compare exactly apart from ASCII case, so one trailing space makes them different.
    EXPECT_FALSE(same_command("\"C:\\Tools\\q.exe\" \"%1\" ", "\"C:\\Tools\\q.exe\" \"%1\""));
    EXPECT_FALSE(same_command("\"C:\\\xC3\xA9\\q.exe\"", "\"C:\\\xC3\x89\\q.exe\"")) << "only ASCII letters fold";
}

TEST(MenuEntryLaunch, ExplorersCommandLineGivesTheFolder) {
    // Explorer puts the folder in place of the placeholder and starts the command line; the
    // program takes its argument through the system's own command-line split.
    ASSERT_EQ(menu_targets().size(), 3u);
    // The targets come in a fixed order; the test relies on Drive at index 1 and Background at
    // index 2.
    EXPECT_EQ(menu_targets()[1].key, "Drive");
    EXPECT_EQ(menu_targets()[2].key, "Directory\\Background");
    struct Case {
        std::wstring_view folder;
        std::string_view launched;
    } cases[] = {
        {L"C:\\", "C:\\"},  // the drive root's backslash quotes the closing quote: C:" arrives
        {L"D:\\Data", "D:\\Data"},
        {L"\\\\server\\share\\a b", "\\\\server\\share\\a b"},
    };
    for (const Case& c : cases) {
        for (const MenuTarget& target : menu_targets()) {
            std::wstring line = test::wide(expected_command(target, kExe));
            // Puts the folder where Explorer would, at the first %, replacing the two characters
            // of %1 or %V.
            line.replace(line.find(L'%'), 2, c.folder);
            int argc = 0;
            LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
            ASSERT_EQ(argc, 2) << test::narrow(line);
            const std::string arg = test::narrow(argv[1]);
            LocalFree(argv);
            EXPECT_EQ(commands::normalize_folder_arg(arg), c.launched) << target.key << ": " << arg;
        }
    }
}

}  // namespace
}  // namespace qd::platform
