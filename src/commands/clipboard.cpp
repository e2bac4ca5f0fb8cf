// clipboard_node: puts one item on the desktop clipboard as a file, for a paste in the file
// manager. GTK's clipboard belongs to the window thread, so the clipboard steps run there.

#include <chrono>
#include <future>
#include <thread>

#include "commands/item_commands.h"
#include "commands/item_lookup.h"
#include "log/log.h"

namespace qd::commands {

namespace {

// How long the command waits for the window thread to take its turn before giving up.
constexpr std::chrono::seconds kWindowTurn{10};

}  // namespace

std::expected<void, std::string> put_item_on_clipboard(platform::Clipboard& clipboard, std::string_view path,
                                                       ClipOp op) {
    std::optional<std::string> error;
    bool opened = false;
    for (int attempt = 0; attempt < kClipboardAttempts && !opened; ++attempt) {
        if (auto r = clipboard.open()) {
            opened = true;
        } else {
            error = r.error();
            std::this_thread::sleep_for(std::chrono::milliseconds(kClipboardRetryMs));
        }
    }
    if (opened) {
        error.reset();
        if (auto r = clipboard.empty(); !r) error = r.error();
        if (!error) {
            const auto effect = op == ClipOp::Cut ? platform::ClipEffect::Move : platform::ClipEffect::Copy;
            const std::vector<platform::ClipFormat> formats = platform::file_clip_formats(path, effect);
            // The first form carries the file; the others only matter once it is there.
            for (const platform::ClipFormat& f : formats) {
                if (auto r = clipboard.set(f); !r) {
                    error = r.error();
                    break;
                }
            }
        }
        if (auto r = clipboard.close(); !r && !error) error = r.error();
    }
    if (error) return std::unexpected(std::move(*error));
    return {};
}

std::expected<void, CommandError> clipboard_node(AppState& state, const ShellServices& services,
                                                 host::Host& host, std::uint64_t generation,
                                                 std::uint32_t id, ClipOp op) {
    std::string path, shown;
    {
        std::optional<ItemRef> item;
        {
            const SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
            // The root may be copied but never cut: moving the scanned folder away is not an
            // action on one of its items.
            auto found = locate_item(tree, generation, id, op == ClipOp::Cut ? RootPolicy::Refuse : RootPolicy::Allow);
            if (!found) return std::unexpected(found.error());
            item = std::move(*found);
        }
        auto current = handover_path(*item);
        if (!current) return std::unexpected(current.error());
        path = std::move(*current);
        shown = std::move(item->path);
    }

    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = done->get_future();
    platform::Clipboard* clipboard = services.clipboard;
    host.post_to_window([done, clipboard, path, op] {
        try {
            done->set_value(put_item_on_clipboard(*clipboard, path, op));
        } catch (...) {
            done->set_value(std::unexpected(std::string("the clipboard task failed")));
        }
    });
    std::expected<void, std::string> result =
        answer.wait_for(kWindowTurn) == std::future_status::ready
            ? answer.get()
            : std::unexpected(std::string("the window did not respond"));
    if (!result) {
        log_line("ERROR: clipboard failed for " + shown + ": " + result.error());
        return std::unexpected("The clipboard is busy or unavailable: " + result.error());
    }
    return {};
}

}  // namespace qd::commands
