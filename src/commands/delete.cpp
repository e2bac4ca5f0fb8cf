// delete_node: removes one item from the disk (to the trash or for good) and brings the tree
// in line with what is left.

#include "commands/item_commands.h"
#include "commands/item_lookup.h"
#include "commands/json_writer.h"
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

// The delete itself. Both kinds work from the item's folder as it was reached, so only the
// entry itself can have changed since; each checks it once more right before.
DeleteOutcome delete_on_disk(ItemRef& item, const ShellServices& services, Delete mode) {
    DeleteOutcome out;
    const std::string& path = item.path;
    if (mode == Delete::Permanent) {
        if (auto same = platform::check_item(item.opened); !same) {
            if (!same.error().gone) {
                out.refusal = reach_message(path, same.error());
                return out;
            }
            out.error = platform::error_text(same.error().error);
        } else if (auto r = platform::remove_item(item.opened, path, warn_readonly); !r) {
            out.error = platform::error_text(r.error());
        }
    } else {
        auto real = real_path(item);
        if (!real) {
            out.refusal = real.error();
            return out;
        }
        if (auto mount = services.mount_within(*real)) {
            out.refusal = mount_refusal(path, *mount);
            return out;
        }
        if (auto r = services.trash->recycle_item(item.opened, item.record.allocated); !r) {
            if (r.error().changed) {
                out.refusal = changed_message(path);
                return out;
            }
            out.error = r.error().message;
        }
    }
    // Only "not found" proves the item gone; a failed query (a permission error, say) must not
    // make an undeleted item vanish from the tree.
    out.gone = platform::probe_item(item.opened).presence == platform::ItemPresence::Gone;
    return out;
}

}  // namespace

std::expected<DeleteResult, CommandError> delete_node(AppState& state, const ShellServices& services,
                                                      std::uint64_t generation, std::uint32_t id, Delete mode) {
    const std::shared_ptr<TreeSlot> slot = state.stored_scan;
    std::optional<ItemRef> located;
    {
        TreeGuard tree = lock_tree(*slot);
        auto item = locate_item(tree, generation, id, RootPolicy::Refuse, GonePolicy::Report);
        if (!item) return std::unexpected(item.error());
        located = std::move(*item);
    }
    ItemRef& item = *located;
    const std::string& path = item.path;
    const bool was_dir = item.is_dir();

    // An item already gone has no volume to ask; its delete fails as the system says, and it
    // leaves the tree.
    if (mode == Delete::ToRecycleBin && !item.gone) {
        // Asked of the volume the item really is on, not of wherever its path leads now.
        auto real = real_path(item);
        if (!real) return std::unexpected(real.error());
        if (!services.trash->has_recycle_bin(*real)) return std::unexpected(CommandError::Code::NoRecycleBin);
    }

    auto busy = acquire_busy(state.busy);
    if (!busy) return std::unexpected(busy.error());

    auto done = state.tree_worker->run([&]() -> std::expected<DeleteResult, CommandError> {
        DeleteOutcome outcome;
        if (item.gone) {
            outcome.error = platform::error_text(*item.gone);
            outcome.gone = true;
        } else {
            outcome = delete_on_disk(item, services, mode);
        }
        if (outcome.refusal) return std::unexpected(*outcome.refusal);

        const std::string mode_word(mode == Delete::Permanent ? "permanently" : platform::words().delete_to_trash_log);
        if (outcome.error) log_line("ERROR: delete " + mode_word + " failed for " + path + ": " + *outcome.error);

        DeleteResult result{outcome.gone, std::nullopt};
        {
            TreeGuard tree = lock_tree(*slot);
            auto stored = check_generation(tree, generation);
            if (stored) {
                scan::ScanTree& t = (*stored)->tree;
                scan::TreeDelta delta;
                if (outcome.gone) {
                    t.remove_subtree(id, &delta);
                } else if (was_dir) {
                    scan::Progress progress;
                    if (auto r = t.rescan_subtree(id, progress, &delta); !r)
                        log_line("WARN: rescan after delete failed: " + std::string(scan::to_string(r.error())));
                }
                result.root = t.node_record(0);
                if (!delta.empty()) result.delta = tree_delta_json(t, generation, delta);
            }
        }

        if (outcome.gone) {
            log_line("deleted " + mode_word + ": " + path);
            return result;
        }
        if (!outcome.error) return result;
        return std::unexpected("Could not delete " + path + ": " + *outcome.error);
    });
    if (!done) return std::unexpected(failed_task_text(done.error()));
    return std::move(*done);
}

}  // namespace qd::commands
