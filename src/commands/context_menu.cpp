// context_menu_status and set_context_menu: the "Analyze with Quendrile" entry of the file
// managers' folder menus.

#include "commands/item_commands.h"
#include "log/log.h"
#include "platform/words.h"

namespace qd::commands {

// The Stale case falls through to the shared return, so any value outside the three enumerators
// also reads "stale".
std::string_view status_text(ContextMenuStatus s) {
    switch (s) {
        case ContextMenuStatus::Enabled: return "enabled";
        case ContextMenuStatus::Disabled: return "disabled";
        case ContextMenuStatus::Stale: break;
    }
    return "stale";
}

// Reads the stored command of every menu target and compares it with the command expected for exe.
// No stored entry at all gives Disabled. Entries on every target that all match give Enabled.
// Anything in between gives Stale: for example, two targets with one entry missing, or one entry
// pointing at another program.
ContextMenuStatus menu_status(platform::MenuEntryStore& store, std::string_view exe) {
    bool any = false, all_match = true;
    for (const platform::MenuTarget& t : platform::menu_targets()) {
        const std::optional<std::string> stored = store.read_command(t);
        if (stored) any = true;
        if (!stored || !platform::same_command(*stored, platform::expected_command(t, exe))) all_match = false;
    }
    if (!any) return ContextMenuStatus::Disabled;
    return all_match ? ContextMenuStatus::Enabled : ContextMenuStatus::Stale;
}

// The expected commands are built from the executable's path, so without that path this fails with
// the program-not-found text.
std::expected<ContextMenuStatus, CommandError> context_menu_status(const ShellServices& services) {
    auto exe = services.executable_path();
    if (!exe)
        return std::unexpected(platform::fill(platform::words().program_not_found, platform::error_text(exe.error())));
    return menu_status(*services.menu_store, *exe);
}

std::expected<ContextMenuStatus, CommandError> set_context_menu(const ShellServices& services, MenuChange change) {
    auto exe = services.executable_path();
    if (!exe)
        return std::unexpected(platform::fill(platform::words().program_not_found, platform::error_text(exe.error())));
    platform::MenuEntryStore& store = *services.menu_store;
    for (const platform::MenuTarget& t : platform::menu_targets()) {
        // The first failure stops: targets handled before keep their change, later ones are
        // untouched, and the next status reports the mix as "stale".
        auto step = change == MenuChange::Add ? store.write_entry(t, platform::expected_command(t, *exe))
                                              : store.remove_entry(t);
        if (!step) {
            log_line("ERROR: context menu update failed: " + step.error());
            return std::unexpected(platform::fill(platform::words().menu_change_failed, step.error()));
        }
    }
    log_line(std::string("context menu ") + (change == MenuChange::Add ? "enabled" : "disabled"));
    // Once every target has changed, the status is read back from the store, so the answer
    // reflects what the entries now hold.
    return menu_status(store, *exe);
}

}  // namespace qd::commands
