#pragma once
// The words of the desktop: every text the user sees that names one of its facilities (the file
// manager, the recycle bin, the program file). Each platform has its own table with the same
// keys; everything else the program says is the same everywhere. The native messages read the
// running platform's table directly, the page receives it whole (command platform_words) at
// start-up.
//
// Texts hold "{}" where a value goes, filled in order. Pure data: any thread may read it.

#include <span>
#include <string>
#include <string_view>

namespace qd::platform {

struct Words {
    // Page: the reveal action in the toolbar and the item menu, and the delete button's tooltip.
    std::string_view reveal_label;
    std::string_view reveal_tooltip;
    std::string_view delete_tooltip;
    // Page: the menu-entry toggle's label, and its notices.
    std::string_view menu_toggle_label;
    std::string_view menu_entry_added;
    std::string_view menu_entry_removed;
    // Page: the confirmation of a delete to the recycle bin ({}: "file" or "folder") and its
    // outcome, and the note of the follow-up question on a drive without one.
    std::string_view trash_confirm_title;
    std::string_view trash_confirm_note;
    std::string_view trash_confirm_button;
    std::string_view moved_to_trash;
    std::string_view no_trash_note;
    // Page: the notices after a cut or copy ({}: the item's name).
    std::string_view cut_done;
    std::string_view copy_done;
    // Native answers ({}: the system's error text).
    std::string_view reveal_failed;
    // ...and the answer of reveal and properties when no file manager can be reached at all.
    std::string_view no_file_manager;
    std::string_view menu_change_failed;
    std::string_view program_not_found;
    // The log's word for a delete to the recycle bin.
    std::string_view delete_to_trash_log;
    // Page: what every scan skips whatever its options, beside the scan options.
    std::string_view skipped_by_rule;
};

// A key as the page knows it (lower camel case) and the text it names.
struct WordKey {
    std::string_view name;
    std::string_view Words::*text;
};

// Every key once, in the order the page receives them.
std::span<const WordKey> word_keys();

// Both tables as data, so either can be checked on any platform.
const Words& windows_words();
const Words& linux_words();

// The running platform's table (chosen in the platform's own file).
const Words& words();

// Which naming rules the running platform's file systems hold a new name to: Windows' (the
// strictest of the common file systems, with its reserved device names), or POSIX' (any bytes
// but "/" and NUL, at most 255 of them). Chosen in the platform's own file, like words().
enum class NameRules { Windows, Posix };
NameRules name_rules();

// `text` with its placeholder filled by `value`.
std::string fill(std::string_view text, std::string_view value);

}  // namespace qd::platform
