// clipboard_node: the Windows clipboard forms byte for byte, and the command's steps on the
// window thread against a clipboard that can be held busy.

#include <gtest/gtest.h>

#include <chrono>

#include "support/item_fixture.h"

namespace qd::test {
namespace {

TEST(ClipboardForms, HdropBlockOfOnePath) {
    const std::u16string path = u"C:\\Data\\a.txt";  // 13 code units
    const std::vector<std::uint8_t> block = platform::build_hdrop(path);
    // The expected block is the 20 leading bytes as listed, then each UTF-16 unit as two bytes
    // (low first), then four zero bytes: 20 + 13 × 2 + 4 = 50.
    std::vector<std::uint8_t> want = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    for (char16_t c : path) {
        want.push_back(static_cast<std::uint8_t>(c));
        want.push_back(0);
    }
    want.insert(want.end(), {0, 0, 0, 0});
    // The size is asserted first, so a length mismatch is reported before the byte-by-byte
    // comparison.
    ASSERT_EQ(block.size(), 50u);
    EXPECT_EQ(block, want);
    // A unit above 0xFF is written low byte first.
    const std::vector<std::uint8_t> euro = platform::build_hdrop(u"\u20AC");
    // One unit, 0x20AC, gives 0xAC then 0x20, then the four closing zeros: six bytes after the
    // leading 20.
    EXPECT_EQ(std::vector<std::uint8_t>(euro.begin() + 20, euro.end()),
              (std::vector<std::uint8_t>{0xAC, 0x20, 0, 0, 0, 0}));
    // Each effect becomes a 4-byte block, and Copy and Move differ only in the first byte.
    EXPECT_EQ(platform::preferred_drop_effect(platform::ClipEffect::Copy), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(platform::preferred_drop_effect(platform::ClipEffect::Move), (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

// "name: data" per form, for comparisons that show what differs.
std::vector<std::string> described(const std::vector<platform::ClipFormat>& forms) {
    std::vector<std::string> out;
    for (const auto& f : forms) out.push_back(f.name + ": " + f.data);
    return out;
}

// The test thread acts as the window thread. The command runs asynchronously, and every 2 ms the
// loop runs whatever the command has posted, until the reply is ready. If the loop did not run the
// posted work, the command could not finish.
class ClipboardCommand : public ItemFixture {
protected:
    // Runs what the command posts to the window thread while the command waits for it.
    host::Reply call_with_window(const std::string& command, const std::string& args) {
        auto answer = call_async(table, command, args);
        while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) host.run_posted();
        return answer.get();
    }
};

// The command puts this system's own forms on the clipboard, the old content emptied first.
TEST_F(ClipboardCommand, CopyAndCutPutTheFileOn) {
    tree.file("dir/a.txt", 3);
    scan();
    // The third argument adds the cut member to the generation/id object. The generation is 1
    // because there was one scan.
    auto r = call_with_window("clipboard_node", item_args(1, id_of("dir/a.txt"), ",\"cut\":false"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "null");
    // Comparing through described makes a mismatch show form names and data. The clipboard must
    // also be closed again afterwards.
    EXPECT_EQ(described(clipboard.content()),
              described(platform::file_clip_formats(tree.path("dir/a.txt"), platform::ClipEffect::Copy)));
    EXPECT_FALSE(clipboard.is_open());

    // A second call replaces the Copy forms with the Move forms, because the old content is
    // emptied first.
    r = call_with_window("clipboard_node", item_args(1, id_of("dir/a.txt"), ",\"cut\":true"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(described(clipboard.content()),
              described(platform::file_clip_formats(tree.path("dir/a.txt"), platform::ClipEffect::Move)));
}

// Id 0 is the root. Cutting it answers STALE before the clipboard is even opened, while copying it
// works. A wrong generation (2) or an unknown id (77) is also STALE.
TEST_F(ClipboardCommand, RootMayBeCopiedButNeverCut) {
    tree.file("a", 1);
    scan();
    EXPECT_EQ(call_with_window("clipboard_node", item_args(1, 0, ",\"cut\":true")).error(), "STALE");
    EXPECT_EQ(clipboard.open_attempts(), 0) << "STALE leaves the clipboard untouched";
    EXPECT_TRUE(call_with_window("clipboard_node", item_args(1, 0, ",\"cut\":false")).has_value());
    EXPECT_EQ(described(clipboard.content()),
              described(platform::file_clip_formats(tree.root(), platform::ClipEffect::Copy)));
    EXPECT_EQ(call_with_window("clipboard_node", item_args(2, 0, ",\"cut\":false")).error(), "STALE");
    EXPECT_EQ(call_with_window("clipboard_node", item_args(1, 77, ",\"cut\":false")).error(), "STALE");
}

// hold_busy(9) makes the first nine opens fail, so the tenth succeeds and the count is 10.
TEST_F(ClipboardCommand, BusyClipboardIsRetriedTenTimes) {
    tree.file("a", 1);
    scan();
    clipboard.hold_busy(9);
    ASSERT_TRUE(call_with_window("clipboard_node", item_args(1, id_of("a"), ",\"cut\":false")).has_value());
    EXPECT_EQ(clipboard.open_attempts(), 10);

    // With ten refusals, every try fails. The attempt count carries over from the first call (10 +
    // 10 = 20), and the ten tries take at least 200 ms in all. The error is returned to the caller
    // and also logged with the file's path.
    clipboard.hold_busy(10);
    const auto start = std::chrono::steady_clock::now();
    auto r = call_with_window("clipboard_node", item_args(1, id_of("a"), ",\"cut\":false"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The clipboard is busy or unavailable: the clipboard is held by another program");
    EXPECT_EQ(clipboard.open_attempts(), 20);
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_NE(log_text().find("ERROR: clipboard failed for " + tree.path("a") +
                              ": the clipboard is held by another program"),
              std::string::npos);
}

// Setting the first form fails. The command must still close the clipboard and must offer none of
// the later forms.
TEST_F(ClipboardCommand, FailedFormatStillClosesTheClipboard) {
    tree.file("a", 1);
    scan();
    clipboard.fail_set(platform::file_clip_formats(tree.path("a"), platform::ClipEffect::Copy)[0].name, "out of memory");
    auto r = call_with_window("clipboard_node", item_args(1, id_of("a"), ",\"cut\":false"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The clipboard is busy or unavailable: out of memory");
    EXPECT_FALSE(clipboard.is_open());
    EXPECT_TRUE(clipboard.content().empty()) << "later forms are not offered without the first";
}

}  // namespace
}  // namespace qd::test
