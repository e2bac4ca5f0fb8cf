// The process's own facts on Windows, as the system holds them in UTF-16.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qd
