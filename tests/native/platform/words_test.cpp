// The desktop's words: both tables complete and alike in shape, Windows in its own words, and
// the page's copy as the command hands it out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "commands/state.h"
#include "commands/table.h"
#include "platform/words.h"
#include "support/fake_host.h"

namespace qd::test {
namespace {

using platform::Words;

// Counts non-overlapping "{}" pairs, resuming two characters after each hit. So "{}{}" counts 2,
// and "{{}" counts 1, found at index 1.
std::size_t placeholders(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) n += 1;
    return n;
}

// word_keys pairs each key name with a pointer to a member of Words. Every key must be unique,
// lower camel case and non-empty on both platforms, with equal placeholder counts.
TEST(Words, BothTablesFillEveryKeyWithTheSamePlaceholders) {
    std::set<std::string_view> names;
    for (const platform::WordKey& key : platform::word_keys()) {
        EXPECT_TRUE(names.insert(key.name).second) << "key twice: " << key.name;
        ASSERT_FALSE(key.name.empty());
        EXPECT_TRUE(key.name[0] >= 'a' && key.name[0] <= 'z') << key.name << " is not lower camel case";
        EXPECT_EQ(key.name.find('_'), std::string_view::npos) << key.name << " is not lower camel case";
        // Reading through the key's member pointer lets one loop cover every text field of both
        // tables without naming any of them.
        const std::string_view win = platform::windows_words().*key.text;
        const std::string_view lin = platform::linux_words().*key.text;
        EXPECT_FALSE(win.empty()) << "Windows lacks " << key.name;
        EXPECT_FALSE(lin.empty()) << "Linux lacks " << key.name;
        // Equal counts let a caller fill either platform's text with the same arguments.
        EXPECT_EQ(placeholders(win), placeholders(lin)) << key.name;
        // A stray brace would make the text unusable as a pattern.
        EXPECT_NO_THROW(platform::fill(win, "x")) << key.name;
        EXPECT_NO_THROW(platform::fill(lin, "x")) << key.name;
    }
}

// Pins every Windows text word for word.
TEST(Words, WindowsSaysWhatTheShellCallsItself) {
    const Words& w = platform::windows_words();
    const std::pair<std::string_view, std::string_view> cases[] = {
        {w.reveal_label, "Open in Explorer"},
        {w.reveal_tooltip, "Open in Explorer (Enter)"},
        {w.delete_tooltip, "Move to Recycle Bin (Del) · Shift+Del deletes permanently"},
        {w.menu_toggle_label, "Explorer context menu"},
        {w.menu_entry_added, "“Analyze with Quendrile” added to the Explorer context menu."},
        {w.menu_entry_removed, "Explorer context menu entry removed."},
        {w.trash_confirm_title, "Move this {} to the Recycle Bin?"},
        {w.trash_confirm_note, "You can restore it from the Recycle Bin."},
        {w.trash_confirm_button, "Move to Recycle Bin"},
        {w.moved_to_trash, "moved to the Recycle Bin"},
        {w.no_trash_note,
         "This drive has no Recycle Bin, so the item can only be deleted permanently. This cannot be undone."},
        {w.cut_done, "{} cut — paste it in Explorer to move it, then Rescan here."},
        {w.copy_done, "{} copied — paste it in Explorer."},
        {w.reveal_failed, "Explorer could not be started: {}"},
        {w.no_file_manager, "Explorer is not reachable from browser mode."},
        {w.menu_change_failed, "The Explorer context menu could not be changed: {}"},
        {w.program_not_found, "Cannot locate Quendrile.exe: {}"},
        {w.delete_to_trash_log, "to recycle bin"},
        {w.skipped_by_rule,
         "Always skipped: symbolic links, junctions and mounted folders inside the scanned folder (they are not "
         "followed and not counted)."},
    };
    // Ties the number of rows to the number of keys, so a new key without an expected text fails
    // here. Only the count is checked, not which fields are listed.
    ASSERT_EQ(std::size(cases), platform::word_keys().size()) << "a key without its expected text";
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// The search is case sensitive, so both letter cases of each Windows word are looked for in every
// Linux text.
TEST(Words, LinuxNamesNoWindowsFacility) {
    for (const platform::WordKey& key : platform::word_keys()) {
        const std::string_view text = platform::linux_words().*key.text;
        for (std::string_view windows_word : {"Explorer", "explorer", "Recycle", "recycle", ".exe"})
            EXPECT_EQ(text.find(windows_word), std::string_view::npos) << key.name << ": " << text;
    }
    EXPECT_EQ(platform::linux_words().reveal_label, "Open in file manager");
    EXPECT_EQ(platform::linux_words().moved_to_trash, "moved to the Trash");
    EXPECT_EQ(platform::linux_words().no_file_manager, "No file manager is reachable from browser mode.");
#if defined(__linux__)
    // On a Linux build, words() must return the Linux table object itself, compared by address.
    EXPECT_EQ(&platform::words(), &platform::linux_words());
#endif
}

TEST(Words, FillPutsTheValueWhereThePlaceholderStands) {
    EXPECT_EQ(platform::fill("Move this {} to the Trash?", "folder"), "Move this folder to the Trash?");
    EXPECT_EQ(platform::fill("{} copied — paste it.", "“a”"), "“a” copied — paste it.");
    // The value is not a pattern of its own.
    EXPECT_EQ(platform::fill("Could not: {}", "a {} b {0}"), "Could not: a {} b {0}");
    // Text without a placeholder comes back unchanged and the value is dropped.
    EXPECT_EQ(platform::fill("no placeholder", "x"), "no placeholder");
}

// Runs the platform_words command through a command table built on a fresh state, as the page
// would call it.
TEST(Words, ThePageGetsTheRunningPlatformsTableKeyByKey) {
    commands::AppState state;
    commands::CommandTable table(state);
    const host::Reply reply = call(table, "platform_words");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // ordered_json keeps members in the order written, so the loop can check that there is one
    // member per key, in word_keys order.
    const nlohmann::ordered_json got = nlohmann::ordered_json::parse(*reply);
    ASSERT_TRUE(got.is_object());
    ASSERT_EQ(got.size(), platform::word_keys().size());
    auto member = got.begin();
    for (const platform::WordKey& key : platform::word_keys()) {
        EXPECT_EQ(member.key(), key.name);
        // Values are compared with words(), the running platform's table, not with a fixed one.
        EXPECT_EQ(member.value(), std::string(platform::words().*key.text)) << key.name;
        ++member;
    }
}

}  // namespace
}  // namespace qd::test
