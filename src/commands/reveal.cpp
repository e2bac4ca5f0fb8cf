// reveal and properties: hand an item to the desktop's file manager.

#include "commands/item_commands.h"
#include "log/log.h"
#include "platform/words.h"

namespace qd::commands {

std::expected<void, CommandError> reveal(AppState& state, const ShellServices& services,
                                         std::uint64_t generation, std::uint32_t id) {
    std::string path;
    bool is_dir = false;
    {
        TreeGuard tree = lock_tree(*state.stored_scan);
        auto stored = check_generation(tree, generation);
        if (!stored) return std::unexpected(stored.error());
        const scan::ScanTree& t = (*stored)->tree;
        auto p = t.path_of(id);
        auto record = t.node_record(id);
        if (!p || !record) return std::unexpected(CommandError(kStale));
        path = std::move(*p);
        is_dir = record->is_dir;
    }
    // The path goes to the file manager as a URI or an argument of its own, never through a
    // command line, so no character of it needs taking out.
    auto shown = services.file_manager->reveal(path, is_dir ? platform::ItemKind::Folder : platform::ItemKind::File);
    if (!shown) {
        log_line("ERROR: reveal failed: " + shown.error());
        return std::unexpected(platform::fill(platform::words().reveal_failed, shown.error()));
    }
    return {};
}

std::expected<void, CommandError> properties(AppState& state, const ShellServices& services,
                                             host::Host& host, std::uint64_t generation, std::uint32_t id) {
    std::string path;
    {
        TreeGuard tree = lock_tree(*state.stored_scan);
        auto stored = check_generation(tree, generation);
        if (!stored) return std::unexpected(stored.error());
        auto p = (*stored)->tree.path_of(id);
        if (!p) return std::unexpected(CommandError(kStale));
        path = std::move(*p);
    }
    // Dialogs belong to the window thread; the page gets its answer without waiting.
    platform::FileManager* fm = services.file_manager;
    host.post_to_window([fm, path] {
        bool ok = false;
        try {
            ok = fm->show_properties(path).has_value();
        } catch (...) {
        }
        if (!ok) log_line("ERROR: properties dialog failed for " + path);
    });
    return {};
}

}  // namespace qd::commands
