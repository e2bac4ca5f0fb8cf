// One argument of a Windows command line: what the started copy reads back is the folder it
// was handed, whatever the folder's name holds.

#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace qd {
namespace {

TEST(CommandLineArgument, ArrivesAsOneArgument) {
    struct Case {
        const char* arg;
        const char* quoted;
    };
    const Case cases[] = {
        {R"(C:\)", R"("C:\\")"},  // a drive root: its backslash must not escape the closing quote
        {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
        {R"(D:\a\\b\\)", R"("D:\a\\b\\\\")"},
        {R"(\\server\share\)", R"("\\server\share\\")"},
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {"tab\there", "\"tab\there\""},
        {"C:\\\xC3\xBC\xE6\x97\xA5 \xF0\x9F\x93\x81", "\"C:\\\xC3\xBC\xE6\x97\xA5 \xF0\x9F\x93\x81\""},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::quote_command_line_argument(c.arg), c.quoted) << c.arg;
}

}  // namespace
}  // namespace qd
