// delete_node: removes one item from the disk (to the trash or for good) and brings the tree
// in line with what is left.

#include <exception>
#include <thread>

#include "commands/item_commands.h"
#include "commands/item_lookup.h"
#include "commands/runtime.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/words.h"

namespace qd::commands {

namespace {

struct DeleteOutcome {
    std::optional<std::string> refusal;  // nothing was touched: the command's answer
    std::optional<std::string> error;    // the failure of the operation, if any
    bool gone = false;                   // the item no longer exists on disk
};

// Moving a folder moves whatever is mounted inside it along, live, into the trash.
std::string mount_refusal(std::string_view path, std::string_view mount) {
    return std::string(path) + " holds a mounted file system (" + std::string(mount) +
           ") and cannot be " + std::string(platform::words().moved_to_trash) + ".";
}

void warn_readonly(void*, const std::string& path, platform::SysError e) {
    log_line("WARN: clearing read-only failed for " + path + ": " + platform::error_text(e));
}

// The trash operation on a thread of its own, so whatever the desktop library keeps per thread
// stays off the command workers.
std::optional<std::string> recycle_on_own_thread(platform::Trash& trash, const std::string& path) {
    std::optional<std::string> error;
    std::thread t([&] {
        try {
            if (auto r = trash.recycle_item(path); !r) error = r.error();
        } catch (...) {
            error = describe_failure(std::current_exception());
        }
    });
    t.join();
    return error;
}

}  // namespace

std::expected<DeleteResult, CommandError> delete_node(AppState& state, const ShellServices& services,
                                                      std::uint64_t generation, std::uint32_t id, Delete mode) {
    const std::shared_ptr<TreeSlot> slot = state.stored_scan;
    std::optional<ItemRef> located;
    {
        TreeGuard tree = lock_tree(*slot);
        auto item = locate_item(tree, generation, id, RootPolicy::Refuse);
        if (!item) return std::unexpected(item.error());
        located = std::move(*item);
    }
    ItemRef& item = *located;
    const std::string& path = item.path;
    const bool was_dir = item.is_dir();

    if (mode == Delete::ToRecycleBin) {
        // Asked of the volume the item really is on, not of wherever its path leads now.
        auto real = real_path(item);
        if (!real) return std::unexpected(real.error());
        if (!services.trash->has_recycle_bin(*real)) return std::unexpected(CommandError::Code::NoRecycleBin);
    }

    auto busy = acquire_busy(state.busy);
    if (!busy) return std::unexpected(busy.error());

    // The trash of this desktop shows no dialogs, so no owner window is needed.
    auto worked = CommandRuntime::run_blocking([&]() -> DeleteOutcome {
        DeleteOutcome out;
        if (mode == Delete::Permanent) {
            // Removal works from the item's folder as it was reached, so only the entry itself
            // can have changed since; it is checked once more right before.
            if (auto same = platform::check_item(item.opened); !same) {
                out.refusal = reach_message(path, same.error());
                return out;
            }
            if (auto r = platform::remove_item(item.opened, path, warn_readonly); !r)
                out.error = platform::error_text(r.error());
        } else {
            // The trash takes a path: the one that leads to the reached item right now.
            auto real = real_path(item);
            if (!real) {
                out.refusal = real.error();
                return out;
            }
            if (auto mount = services.mount_within(*real)) {
                out.refusal = mount_refusal(path, *mount);
                return out;
            }
            out.error = recycle_on_own_thread(*services.trash, *real);
        }
        // Only "not found" proves the item gone; a failed query (a permission error, say)
        // must not make an undeleted item vanish from the tree.
        out.gone = platform::probe_item(item.opened).presence == platform::ItemPresence::Gone;
        return out;
    });
    if (!worked) return std::unexpected(failed_task_text(worked.error()));
    const DeleteOutcome& outcome = *worked;
    if (outcome.refusal) return std::unexpected(*outcome.refusal);

    const std::string mode_word(mode == Delete::Permanent ? "permanently" : platform::words().delete_to_trash_log);
    if (outcome.error) log_line("ERROR: delete " + mode_word + " failed for " + path + ": " + *outcome.error);

    std::optional<scan::NodeRecord> root;
    {
        TreeGuard tree = lock_tree(*slot);
        auto stored = check_generation(tree, generation);
        if (stored) {
            scan::ScanTree& t = (*stored)->tree;
            if (outcome.gone) {
                t.remove_subtree(id);
            } else if (was_dir) {
                scan::Progress progress;
                if (auto r = t.rescan_subtree(id, progress); !r)
                    log_line("WARN: rescan after delete failed: " + std::string(scan::to_string(r.error())));
            }
            root = t.node_record(0);
        }
    }

    if (outcome.gone) {
        log_line("deleted " + mode_word + ": " + path);
        return DeleteResult{true, std::move(root)};
    }
    if (!outcome.error) return DeleteResult{false, std::move(root)};
    return std::unexpected("Could not delete " + path + ": " + *outcome.error);
}

}  // namespace qd::commands
