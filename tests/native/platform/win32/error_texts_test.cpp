// The Windows error texts the user reads and the log keeps: the system error text "… (os error
// N)", the COM error message, and the COM error display with its HRESULT; then each of them where
// a command answers or logs it, from real failures on disk.

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "support/item_fixture.h"
#include "support/win32/win_tree.h"

namespace qd::test {
namespace {

using platform::SysError;

// The system's own words for a code, as error_text carries them before " (os error N)".
std::string words_of(int code) {
    const std::string text = platform::error_text(SysError{code});
    const std::string tail = " (os error " + std::to_string(code) + ")";
    EXPECT_TRUE(text.ends_with(tail)) << text;
    return text.substr(0, text.size() - tail.size());
}

TEST(WindowsErrorTexts, SystemTextComMessageAndComDisplay) {
    struct Case {
        int code;
        const char* hresult;
    } cases[] = {
        {ERROR_ACCESS_DENIED, "0x80070005"},
        {ERROR_SHARING_VIOLATION, "0x80070020"},
        {ERROR_ALREADY_EXISTS, "0x800700B7"},
        {ERROR_FILENAME_EXCED_RANGE, "0x800700CE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string words = words_of(c.code);
        ASSERT_FALSE(words.empty());
        EXPECT_NE(words.back(), ' ');
        EXPECT_NE(words.back(), '\n');
        EXPECT_EQ(platform::error_message(SysError{c.code}), words);
        EXPECT_EQ(platform::error_display(SysError{c.code}), words + " (" + c.hresult + ")");
    }
    // A code the system has no words for: the code stands in for the message, and alone in the
    // display.
    EXPECT_EQ(platform::error_message(SysError{0x3FF7}), "0x80073FF7");
    EXPECT_EQ(platform::error_display(SysError{0x3FF7}), "(0x80073FF7)");
}

class WindowsErrorLines : public ItemFixture {
protected:
    void SetUp() override {
        ItemFixture::SetUp();
        env.set("LOCALAPPDATA", logs.root());
    }
    HANDLE hold(const std::string& rel) {  // open, sharing neither writes nor deletes
        return CreateFileW((L"\\\\?\\" + wide(tree.path(rel))).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
};

TEST_F(WindowsErrorLines, EachAnswerAndLogLineInItsForm) {
    tree.file("d/held", 2).file("d/taken", 1).file("d/other", 1).file("gone/f", 3);
    scan();
    const std::string held = tree.path("d/held"), other = tree.path("d/other"), gone = tree.path("gone");
    HANDLE h = hold("d/held");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE g = hold("gone/f");
    ASSERT_NE(g, INVALID_HANDLE_VALUE);
    const auto rename = [&](const std::string& rel, const std::string& name) {
        return call(table, "rename_node", item_args(1, id_of(rel), ",\"name\":\"" + name + "\""));
    };
    const std::string sharing = words_of(ERROR_SHARING_VIOLATION), exists = words_of(ERROR_ALREADY_EXISTS);
    struct Row {
        std::string what;
        host::Reply answer;
        std::string expected_answer, expected_log;
    } rows[] = {
        {"rename onto a sibling", rename("d/other", "taken"), "An item named taken already exists here.",
         "ERROR: rename failed for " + other + ": " + exists + " (0x800700B7)"},
        {"rename of a file in use", rename("d/held", "h2"), "Could not rename: " + sharing,
         "ERROR: rename failed for " + held + ": " + sharing + " (0x80070020)"},
        {"permanent delete of a folder with a file in use",
         call(table, "delete_node", item_args(1, id_of("gone"), ",\"permanent\":true")),
         "Could not delete " + gone + ": " + sharing + " (os error 32)",
         "ERROR: delete permanently failed for " + gone + ": " + sharing + " (os error 32)"},
    };
    CloseHandle(h);
    CloseHandle(g);
    const std::string log = log_text();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_FALSE(row.answer.has_value());
        EXPECT_EQ(row.answer.error(), row.expected_answer);
        EXPECT_NE(log.find(row.expected_log + "\n"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace qd::test
