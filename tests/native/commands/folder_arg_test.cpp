/*
 * Table-driven tests of normalize_folder_arg, which returns a cleaned folder path or nullopt for a
 * raw argument under Windows or POSIX rules, and of the hint each style shows. Each Case pairs an
 * input with its expected result, and run_table checks every row under one style. The rows cover
 * trimming of quotes and ASCII or Unicode spaces, drive letters, UNC and device prefixes, the
 * 32767-character limit, leading dashes, relative forms, invalid UTF-8 and embedded NUL bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/folder_arg.h"

namespace qd::commands {
namespace {

struct Case {
    std::string input;
    // nullopt means the input must be refused.
    std::optional<std::string> expected;
};

void run_table(const std::vector<Case>& cases, PathStyle style) {
    for (const Case& c : cases) {
        // The trace shows at most 60 bytes plus the size, because the long rows are over 32 KB and
        // would flood the output.
        SCOPED_TRACE("input: [" + c.input.substr(0, 60) + "] (" + std::to_string(c.input.size()) +
                     " bytes)");
        EXPECT_EQ(normalize_folder_arg(c.input, style), c.expected);
    }
}

// UTF-8 byte sequences for the spaces their names give; the rows show they are trimmed like ASCII
// whitespace at both ends.
const std::string kNbsp = "\xC2\xA0", kIdeographicSpace = "\xE3\x80\x80", kEmSpace = "\xE2\x80\x83";

TEST(FolderArg, WindowsRules) {
    // "C:\\" is 3 characters plus 32764 'a', exactly 32767, which is accepted; one more is
    // refused.
    const std::string long_ok = "C:\\" + std::string(32767 - 3, 'a');  // 32767 characters
    const std::string too_long = long_ok + "a";                         // 32768
    // A bare drive such as "d:" or a quoted "c:" becomes upper case with a trailing backslash, but
    // "c:\\" is returned as given. Drive-relative "C:Data", a lone "\\server" and POSIX paths are
    // refused.
    run_table(
        {
            {"  \"c:\"  ", "C:\\"},
            {"d:", "D:\\"},
            {"C:\"", "C:\\"},  // an Explorer drive entry after command-line parsing
            {"\" d: \"", "D:\\"},
            {kNbsp + "e:" + kIdeographicSpace, "E:\\"},
            {"D:\\Data\\", "D:\\Data\\"},
            {"D:/Data", "D:/Data"},
            {"C:\\Data", "C:\\Data"},
            {"\"C:\\Program Files\"", "C:\\Program Files"},
            {"c:\\", "c:\\"},
            {"\\\\server\\share", "\\\\server\\share"},
            {"\\\\server\\share\\x", "\\\\server\\share\\x"},
            {"//server/share", "//server/share"},
            {"\\\\?\\C:\\Data", "\\\\?\\C:\\Data"},
            {"\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share"},
            {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0"},
            {long_ok, long_ok},
            {too_long, std::nullopt},
            {"-x", std::nullopt},
            {"--flag", std::nullopt},
            {"\"-x\"", std::nullopt},
            {"Data", std::nullopt},
            {"C:Data", std::nullopt},
            {"\\Data", std::nullopt},
            {"\\\\server", std::nullopt},
            {"\\\\server\\", std::nullopt},
            {"1:", std::nullopt},
            {"\xC3\xA4:", std::nullopt},
            {"\"\"", std::nullopt},
            {"\"", std::nullopt},
            {"   ", std::nullopt},
            {"", std::nullopt},
            {"C:\\\xFF", std::nullopt},
            {std::string("C:\\Data\0x", 9), std::nullopt},
            {"/home/data", std::nullopt},
        },
        PathStyle::Windows);
    EXPECT_EQ(folder_arg_message(PathStyle::Windows),
              "Enter a full folder path, for example C:\\ or D:\\Data.");
}

TEST(FolderArg, PosixRules) {
    const std::string long_ok = "/" + std::string(32767 - 1, 'a');
    // 1 + 32766 two-byte characters: 32767 characters but 65533 bytes. It is accepted, which shows
    // the limit counts characters, not bytes.
    const std::string long_multibyte = "/" + [] {  // 32767 characters, more bytes
        std::string s;
        for (int i = 0; i < 32766; ++i) s += "\xC3\xA9";
        return s;
    }();
    // Under POSIX only absolute paths starting with '/' pass. "~", "./", drive forms and a leading
    // dash are refused even when quoted.
    run_table(
        {
            {"/", "/"},
            {"  \"/home/data/\"  ", "/home/data/"},
            {"\"/media/usb stick\"", "/media/usb stick"},
            {"\t/tmp\n", "/tmp"},
            {kEmSpace + "\"/srv\"" + kIdeographicSpace, "/srv"},
            {"//server/share", "//server/share"},
            {"/home/j\xC3\xBCrgen", "/home/j\xC3\xBCrgen"},
            {long_ok, long_ok},
            {long_multibyte, long_multibyte},
            {long_ok + "a", std::nullopt},
            {long_multibyte + "\xC3\xA9", std::nullopt},
            {"home/data", std::nullopt},
            {"./x", std::nullopt},
            {"~/x", std::nullopt},
            {"-x", std::nullopt},
            {"\"-/x\"", std::nullopt},
            {"d:", std::nullopt},
            {"C:\\Data", std::nullopt},
            {"\"\"\"", std::nullopt},
            {"", std::nullopt},
            {"/tmp/\xFF", std::nullopt},
            {std::string("/tmp\0/etc", 9), std::nullopt},
        },
        PathStyle::Posix);
    EXPECT_EQ(folder_arg_message(PathStyle::Posix),
              "Enter a full folder path, for example / or /home/data.");
}

}  // namespace
}  // namespace qd::commands
