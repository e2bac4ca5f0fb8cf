#include "commands/session_commands.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "commands/item_lookup.h"
#include "commands/json_writer.h"
#include "platform/fs.h"

namespace qd::commands {

namespace {

bool live_error(const scan::ScanTree& t, scan::NodeId id) {
    const scan::Node n = t.node(id);
    return !n.removed() && n.error();
}

}  // namespace

host::Reply stored_scan(AppState& state) {
    TreeGuard tree = lock_tree(*state.stored_scan);
    const std::optional<StoredScan>& stored = tree.stored();
    if (!stored || stored->tree.arena_size() == 0) return std::string(kJsonNull);
    auto root = stored->tree.node_record(0);
    if (!root) return std::string(kJsonNull);
    return scan_result_json(ScanResult{stored->generation, std::move(*root), stored->fast_scan_needs_admin});
}

host::Reply unread_folders(AppState& state, std::uint64_t generation, std::uint32_t id, std::uint64_t limit) {
    if (limit > kUnreadLimitMax)
        return std::unexpected(std::string("The limit must be a whole number from 0 to 10000."));
    TreeGuard tree = lock_tree(*state.stored_scan);
    auto node = resolve(tree, generation, id);
    if (!node) return std::unexpected(node.error());
    const scan::ScanTree& t = tree.stored()->tree;
    std::uint64_t count = 0;
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    // Only folders whose total is incomplete are entered, so the walk costs the paths to the
    // failures, not the tree.
    std::vector<scan::NodeId> stack;
    if (live_error(t, *node)) stack.push_back(*node);
    while (!stack.empty()) {
        const scan::NodeId at = stack.back();
        stack.pop_back();
        bool below = false;
        const auto kids = t.children(at);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
            if (!live_error(t, *it)) continue;
            below = true;
            stack.push_back(*it);
        }
        if (below) continue;
        ++count;
        if (items.size() < limit) {
            items.push_back({{"id", at}, {"name", std::string(t.name(at))}, {"path", t.path_of(at).value_or("")}});
        }
    }
    nlohmann::ordered_json out;
    out["count"] = count;
    out["items"] = std::move(items);
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

host::Reply item_properties(AppState& state, std::uint64_t generation, std::uint32_t id) {
    std::optional<ItemRef> item;
    {
        TreeGuard tree = lock_tree(*state.stored_scan);
        auto found = locate_item(tree, generation, id, RootPolicy::Allow);
        if (!found) return std::unexpected(found.error());
        item = std::move(*found);
    }
    const scan::NodeRecord& r = item->record;
    nlohmann::ordered_json out;
    out["path"] = item->path;
    out["isDir"] = r.is_dir;
    out["size"] = r.size;
    out["allocated"] = r.allocated;
    out["files"] = r.files;
    out["dirs"] = r.dirs;
    if (r.modified) out["modified"] = *r.modified;
    out["error"] = r.error;
    if (auto details = platform::item_details(item->opened)) {
        if (!details->permissions.empty()) out["permissions"] = details->permissions;
        if (!details->owner.empty()) out["owner"] = details->owner;
        if (!details->group.empty()) out["group"] = details->group;
        if (!details->attributes.empty()) out["attributes"] = details->attributes;
    } else {
        out["detailsError"] = platform::error_text(details.error());
    }
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void register_session_commands(CommandTable& table) {
    table.add("stored_scan", Mode::Task, {}, [](const Args&, CommandContext& ctx) { return stored_scan(ctx.state); });
    const ArgSpec generation{"generation", ArgType::U64};
    const ArgSpec id{"id", ArgType::U32};
    table.add("unread_folders", Mode::Task, {generation, id, {"limit", ArgType::U64}},
              [](const Args& a, CommandContext& ctx) {
                  return unread_folders(ctx.state, a.u64("generation"), a.u32("id"), a.u64("limit"));
              });
    table.add("item_properties", Mode::Task, {generation, id}, [](const Args& a, CommandContext& ctx) {
        return item_properties(ctx.state, a.u64("generation"), a.u32("id"));
    });
}

}  // namespace qd::commands
