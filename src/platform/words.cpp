/*
 * Holds the two fixed sets of interface words, one for Windows and one for freedesktop systems,
 * each naming its own file manager and bin. It also holds the table that pairs each member with an
 * external key name, and a helper that substitutes one value into a word's "{}" placeholder. Words
 * are chosen by the platform's words() and read by key through word_keys().
 */
#include "platform/words.h"

#include <fmt/format.h>

#include <array>

namespace qd::platform {

namespace {

// Each entry joins an external key name to the Words member it reads, through a member pointer.
constexpr std::array kKeys{
    WordKey{"revealLabel", &Words::reveal_label},
    WordKey{"revealTooltip", &Words::reveal_tooltip},
    WordKey{"deleteTooltip", &Words::delete_tooltip},
    WordKey{"menuToggleLabel", &Words::menu_toggle_label},
    WordKey{"menuEntryAdded", &Words::menu_entry_added},
    WordKey{"menuEntryRemoved", &Words::menu_entry_removed},
    WordKey{"trashConfirmTitle", &Words::trash_confirm_title},
    WordKey{"trashConfirmNote", &Words::trash_confirm_note},
    WordKey{"trashConfirmButton", &Words::trash_confirm_button},
    WordKey{"movedToTrash", &Words::moved_to_trash},
    WordKey{"noTrashNote", &Words::no_trash_note},
    WordKey{"cutDone", &Words::cut_done},
    WordKey{"copyDone", &Words::copy_done},
    WordKey{"revealFailed", &Words::reveal_failed},
    WordKey{"noFileManager", &Words::no_file_manager},
    WordKey{"menuChangeFailed", &Words::menu_change_failed},
    WordKey{"programNotFound", &Words::program_not_found},
    WordKey{"deleteToTrashLog", &Words::delete_to_trash_log},
    WordKey{"skippedByRule", &Words::skipped_by_rule},
};
// A member added to Words without a key here would never reach the page.
static_assert(sizeof(Words) == kKeys.size() * sizeof(std::string_view));

// Texts containing "{}" are meant for fill.
constexpr Words kWindows{
    .reveal_label = "Open in Explorer",
    .reveal_tooltip = "Open in Explorer (Enter)",
    .delete_tooltip = "Move to Recycle Bin (Del) · Shift+Del deletes permanently",
    .menu_toggle_label = "Explorer context menu",
    .menu_entry_added = "“Analyze with Quendrile” added to the Explorer context menu.",
    .menu_entry_removed = "Explorer context menu entry removed.",
    .trash_confirm_title = "Move this {} to the Recycle Bin?",
    .trash_confirm_note = "You can restore it from the Recycle Bin.",
    .trash_confirm_button = "Move to Recycle Bin",
    .moved_to_trash = "moved to the Recycle Bin",
    .no_trash_note =
        "This drive has no Recycle Bin, so the item can only be deleted permanently. This cannot be undone.",
    .cut_done = "{} cut — paste it in Explorer to move it, then Rescan here.",
    .copy_done = "{} copied — paste it in Explorer.",
    .reveal_failed = "Explorer could not be started: {}",
    .no_file_manager = "Explorer is not reachable from browser mode.",
    .menu_change_failed = "The Explorer context menu could not be changed: {}",
    .program_not_found = "Cannot locate Quendrile.exe: {}",
    .delete_to_trash_log = "to recycle bin",
    .skipped_by_rule = "Always skipped: symbolic links, junctions and mounted folders inside the scanned folder "
                       "(they are not followed and not counted).",
};

// The freedesktop desktops' own words: their file managers go by many names, and the bin is
// the Trash.
constexpr Words kLinux{
    .reveal_label = "Open in file manager",
    .reveal_tooltip = "Open in file manager (Enter)",
    .delete_tooltip = "Move to Trash (Del) · Shift+Del deletes permanently",
    .menu_toggle_label = "File manager context menu",
    .menu_entry_added = "“Analyze with Quendrile” added to the file manager context menu.",
    .menu_entry_removed = "File manager context menu entry removed.",
    .trash_confirm_title = "Move this {} to the Trash?",
    .trash_confirm_note = "You can restore it from the Trash.",
    .trash_confirm_button = "Move to Trash",
    .moved_to_trash = "moved to the Trash",
    .no_trash_note =
        "This drive has no Trash, so the item can only be deleted permanently. This cannot be undone.",
    .cut_done = "{} cut — paste it in the file manager to move it, then Rescan here.",
    .copy_done = "{} copied — paste it in the file manager.",
    .reveal_failed = "The file manager could not be started: {}",
    .no_file_manager = "No file manager is reachable from browser mode.",
    .menu_change_failed = "The file manager context menu could not be changed: {}",
    .program_not_found = "Cannot locate the quendrile program file: {}",
    .delete_to_trash_log = "to trash",
    .skipped_by_rule = "Always skipped: symbolic links, and other file systems mounted inside the scanned folder "
                       "(they are not followed and not counted).",
};

}  // namespace

// Entries come in the table's declared order.
std::span<const WordKey> word_keys() { return kKeys; }

const Words& windows_words() { return kWindows; }

const Words& linux_words() { return kLinux; }

// The text is a format string checked only at run time. fill("Move this {} to the Recycle Bin?",
// "folder") gives "Move this folder to the Recycle Bin?". Unbalanced braces make fmt throw
// fmt::format_error.
std::string fill(std::string_view text, std::string_view value) {
    return fmt::format(fmt::runtime(text), value);
}

}  // namespace qd::platform
