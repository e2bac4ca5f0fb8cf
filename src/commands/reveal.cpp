// reveal and properties: hand an item to the desktop's file manager.

#include <memory>

#include "commands/item_commands.h"
#include "commands/item_lookup.h"
#include "log/log.h"
#include "platform/words.h"

namespace qd::commands {

namespace {

std::expected<ItemRef, CommandError> locate(AppState& state, std::uint64_t generation, std::uint32_t id) {
    TreeGuard tree = lock_tree(*state.stored_scan);
    return locate_item(tree, generation, id, RootPolicy::Allow);
}

}  // namespace

std::expected<void, CommandError> reveal(AppState& state, const ShellServices& services,
                                         std::uint64_t generation, std::uint32_t id) {
    auto item = locate(state, generation, id);
    if (!item) return std::unexpected(item.error());
    auto path = handover_path(*item);
    if (!path) return std::unexpected(path.error());
    // The path goes to the file manager as a URI or an argument of its own, never through a
    // command line, so no character of it needs taking out.
    auto shown =
        services.file_manager->reveal(*path, item->is_dir() ? platform::ItemKind::Folder : platform::ItemKind::File);
    if (!shown) {
        log_line("ERROR: reveal failed: " + shown.error());
        return std::unexpected(platform::fill(platform::words().reveal_failed, shown.error()));
    }
    return {};
}

std::expected<void, CommandError> properties(AppState& state, const ShellServices& services,
                                             host::Host& host, std::uint64_t generation, std::uint32_t id) {
    auto item = locate(state, generation, id);
    if (!item) return std::unexpected(item.error());
    // Checked here for the page's answer, and again on the window thread right before the path
    // is handed over.
    if (auto path = handover_path(*item); !path) return std::unexpected(path.error());
    // Dialogs belong to the window thread; the page gets its answer without waiting.
    platform::FileManager* fm = services.file_manager;
    auto held = std::make_shared<ItemRef>(std::move(*item));
    host.post_to_window([fm, held] {
        bool ok = false;
        try {
            if (auto path = handover_path(*held)) ok = fm->show_properties(*path).has_value();
        } catch (...) {
        }
        if (!ok) log_line("ERROR: properties dialog failed for " + held->path);
    });
    return {};
}

}  // namespace qd::commands
