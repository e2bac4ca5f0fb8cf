// The process's own facts on Windows, as the system holds them in UTF-16.

#include <windows.h>

#include <gtest/gtest.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/wtf8.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

std::wstring wide(std::string_view s) {
    const std::u16string u = platform::from_wtf8(s);
    return std::wstring(u.begin(), u.end());
}

// A second copy hands over the folder its relative arguments start from: a name no ANSI code
// page holds must come through whole, not as question marks.
TEST(WindowsProcess, CurrentFolderIsTheSystemsOwnInWtf8) {
    test::TempTree tmp;
    const std::string name = "\xD0\xB6\xE6\x97\xA5 \xF0\x9F\x93\x81";  // Cyrillic, CJK, a folder emoji
    tmp.dir(name);
    wchar_t before[MAX_PATH * 4];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH * 4, before), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(wide(tmp.path(name)).c_str()));
    const std::string got = platform::current_folder();
    SetCurrentDirectoryW(before);
    EXPECT_EQ(got, tmp.path(name));
}

// The elevated copy gets the scanned folder as its one argument: the system's own parser reads
// back each quoted argument whole, drive roots and names with quotes or spaces alike.
TEST(WindowsProcess, QuotedArgumentsComeBackWholeThroughTheSystemsParser) {
    const std::vector<std::string> args = {"C:\\", "C:\\Program Files\\x\\", "\\\\server\\share\\",
                                           "a \"b\" c", "a\\\\\"", "", "\xD0\xB6\xE6\x97\xA5 \xF0\x9F\x93\x81"};
    std::string line = "quendrile.exe";
    for (const std::string& a : args) line += " " + platform::quote_command_line_argument(a);
    int n = 0;
    LPWSTR* parsed = CommandLineToArgvW(wide(line).c_str(), &n);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> back;
    for (int i = 1; i < n; ++i) {
        const std::wstring w(parsed[i]);
        back.push_back(platform::to_wtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size())));
    }
    LocalFree(parsed);
    EXPECT_EQ(back, args) << line;
}

}  // namespace
}  // namespace qd
