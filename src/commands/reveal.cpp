// reveal and properties: hand an item to the desktop's file manager.

#include <memory>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "commands/item_commands.h"
#include "commands/item_lookup.h"
#include "log/log.h"
#include "platform/words.h"

namespace qd::commands {

namespace {
// How long properties waits to hear whether the window opened.
constexpr std::chrono::seconds kPropertiesWait{5};
}  // namespace

namespace {

std::expected<ItemRef, CommandError> locate(AppState& state, std::uint64_t generation, std::uint32_t id) {
    const SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
    return locate_item(tree, generation, id, RootPolicy::Allow);
}

}  // namespace

std::expected<void, CommandError> reveal(AppState& state, const ShellServices& services,
                                         std::uint64_t generation, std::uint32_t id) {
    auto item = locate(state, generation, id);
    if (!item) return std::unexpected(item.error());
    auto path = handover_path(*item);
    if (!path) return std::unexpected(path.error());
    if (auto reach = services.file_manager->reachable(); !reach) {
        log_line("ERROR: reveal failed: " + reach.error());
        return std::unexpected(std::string(platform::words().no_file_manager));
    }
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
    if (auto reach = services.file_manager->reachable(); !reach) {
        log_line("ERROR: properties dialog failed for " + item->path + ": " + reach.error());
        return std::unexpected(std::string(platform::words().no_file_manager));
    }
    // Dialogs belong to the window thread. The answer waits a moment for the outcome, so a
    // properties window that cannot be opened at all is said to the user, not only logged; a
    // window thread too busy to tell in time counts as success.
    platform::FileManager* fm = services.file_manager;
    struct Outcome {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::expected<void, CommandError>> result;
    };
    auto held = std::make_shared<ItemRef>(std::move(*item));
    auto outcome = std::make_shared<Outcome>();
    host.post_to_window([fm, held, outcome] {
        std::expected<void, CommandError> result;
        try {
            if (auto path = handover_path(*held); !path) {
                result = std::unexpected(path.error());
            } else if (auto shown = fm->show_properties(*path); !shown) {
                log_line("ERROR: properties dialog failed for " + held->path + ": " + shown.error());
                result = std::unexpected(platform::fill(platform::words().reveal_failed, shown.error()));
            }
        } catch (...) {
            log_line("ERROR: properties dialog failed for " + held->path);
        }
        std::lock_guard lock(outcome->m);
        outcome->result = std::move(result);
        outcome->cv.notify_all();
    });
    std::unique_lock lock(outcome->m);
    if (!outcome->cv.wait_for(lock, kPropertiesWait, [&] { return outcome->result.has_value(); })) return {};
    return *outcome->result;
}

}  // namespace qd::commands
