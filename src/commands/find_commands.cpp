#include "commands/find_commands.h"

#include <charconv>

#include "commands/json_writer.h"
#include "scan/treemap.h"

namespace qd::commands {

namespace {

bool limit_ok(std::uint64_t limit) { return limit >= 1 && limit <= scan::kMaxFoundLimit; }

// The answer's head: which tree and folder it is about and that folder's totals, which the
// page needs for shares.
void append_head(std::string& out, std::uint64_t generation, const scan::ScanTree& tree, scan::NodeId id) {
    const scan::Node& n = tree.node(id);
    out += "{\"generation\":";
    append_int(out, generation);
    out += ",\"id\":";
    append_int(out, id);
    out += ",\"size\":";
    append_int(out, n.size);
    out += ",\"files\":";
    append_int(out, n.files);
    out += ",\"allocated\":";
    append_int(out, n.allocated);
}

// One listed item: its NodeRecord's members in their order, then its path and the path of the
// folder it is in (the on-disk bytes, shown as text).
void append_found_record(std::string& out, const scan::ScanTree& tree, scan::NodeId id) {
    const std::optional<scan::NodeRecord> r = tree.node_record(id);
    const std::optional<std::string> path = tree.path_of(id);
    const scan::Node& n = tree.node(id);
    const std::optional<std::string> folder =
        n.has_parent() ? tree.path_of(n.parent) : std::optional<std::string>();
    if (!r || !path) return;  // cannot happen under the lock: the walk sees live items only
    append_node_record(out, *r);
    out.pop_back();
    out += ",\"path\":";
    append_json_string(out, *path);
    out += ",\"folder\":";
    append_json_string(out, folder.value_or(std::string()));
    out += '}';
}

void append_found_list(std::string& out, const scan::ScanTree& tree, const scan::FoundList& found) {
    out += ",\"items\":[";
    bool first = true;
    for (const scan::NodeId id : found.items) {
        if (!first) out += ',';
        first = false;
        append_found_record(out, tree, id);
    }
    out += "],\"moreCount\":";
    append_int(out, found.more_count);
    out += '}';
}

// Stops a query once it is superseded (QueryTicket).
scan::StopCheck stop_when_superseded(const QueryTicket& ticket, const SharedTreeGuard& tree) {
    return [&ticket, &tree] { return ticket.superseded(tree); };
}

host::Reply superseded() { return std::unexpected(std::string(kSuperseded)); }

// A list of found items under the folder (generation, id): `find` runs under the shared tree
// lock, and the answer is written from that same state of the tree.
template <class Find>
host::Reply found_answer(AppState& state, QueryKind kind, std::uint64_t generation, std::uint32_t id, Find&& find) {
    const QueryTicket ticket(state, kind);
    const SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
    auto node = resolve(tree, generation, id);
    if (!node) return std::unexpected(node.error());
    const scan::ScanTree& t = tree.stored()->tree;
    const std::optional<scan::FoundList> found = find(t, *node, stop_when_superseded(ticket, tree));
    if (!found) return superseded();
    std::string out;
    out.reserve(64 + found->items.size() * 200);
    append_head(out, generation, t, *node);
    append_found_list(out, t, *found);
    return out;
}

}  // namespace

host::Reply largest_files(AppState& state, std::uint64_t generation, std::uint32_t id, std::uint64_t limit) {
    if (!limit_ok(limit)) return std::unexpected(std::string(kLimitMessage));
    return found_answer(state, QueryKind::LargestFiles, generation, id,
                        [limit](const scan::ScanTree& t, scan::NodeId node, const scan::StopCheck& stop) {
                            return scan::largest_files(t, node, limit, stop);
                        });
}

host::Reply type_totals(AppState& state, std::uint64_t generation, std::uint32_t id) {
    const QueryTicket ticket(state, QueryKind::TypeTotals);
    SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
    auto node = resolve(tree, generation, id);
    if (!node) return std::unexpected(node.error());
    const scan::ScanTree& t = tree.stored()->tree;
    const std::optional<std::vector<scan::TypeTotal>> found =
        scan::type_totals(t, *node, stop_when_superseded(ticket, tree));
    if (!found) return superseded();
    const std::vector<scan::TypeTotal>& totals = *found;
    std::string out;
    append_head(out, generation, t, *node);
    tree.unlock();
    out += ",\"types\":[";
    bool first = true;
    for (const scan::TypeTotal& total : totals) {
        if (!first) out += ',';
        first = false;
        out += "{\"ext\":";
        append_json_string(out, total.ext);
        out += ",\"size\":";
        append_int(out, total.size);
        out += ",\"files\":";
        append_int(out, total.files);
        out += ",\"group\":";  // the treemap's colour family of the extension
        append_int(out, static_cast<unsigned>(scan::type_group_of_extension(total.ext)));
        out += '}';
    }
    out += "]}";
    return out;
}

host::Reply search(AppState& state, std::uint64_t generation, std::uint32_t id, const SearchArgs& args) {
    if (!limit_ok(args.limit)) return std::unexpected(std::string(kLimitMessage));
    if (args.modified_after > INT64_MAX || args.modified_before > INT64_MAX)
        return std::unexpected(std::string("A time bound of the search is out of range."));
    auto pattern = scan::NamePattern::compile(args.pattern);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    scan::SearchFilter filter{std::move(*pattern), args.min_size, std::nullopt, std::nullopt};
    if (args.modified_after) filter.modified_after = static_cast<std::int64_t>(args.modified_after);
    if (args.modified_before) filter.modified_before = static_cast<std::int64_t>(args.modified_before);

    return found_answer(state, QueryKind::Search, generation, id,
                        [&filter, &args](const scan::ScanTree& t, scan::NodeId node, const scan::StopCheck& stop) {
                            return scan::search(t, node, filter, args.limit, stop);
                        });
}

host::Reply ancestors(AppState& state, std::uint64_t generation, std::uint32_t id) {
    SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
    auto node = resolve(tree, generation, id);
    if (!node) return std::unexpected(node.error());
    const scan::ScanTree& t = tree.stored()->tree;
    std::vector<scan::NodeId> chain;
    for (scan::NodeId cur = *node; t.node(cur).has_parent();) {
        cur = t.node(cur).parent;
        chain.push_back(cur);
    }
    tree.unlock();
    std::string out = "[";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (out.size() > 1) out += ',';
        append_int(out, *it);
    }
    out += ']';
    return out;
}

void register_find_commands(CommandTable& table) {
    const ArgSpec generation{"generation", ArgType::U64};
    const ArgSpec id{"id", ArgType::U32};
    table.add("largest_files", Mode::Task, {generation, id, {"limit", ArgType::U32}},
              [](const Args& a, CommandContext& ctx) {
                  return largest_files(ctx.state, a.u64("generation"), a.u32("id"), a.u32("limit"));
              });
    table.add("ancestors", Mode::Task, {generation, id}, [](const Args& a, CommandContext& ctx) {
        return ancestors(ctx.state, a.u64("generation"), a.u32("id"));
    });
    table.add("type_totals", Mode::Task, {generation, id}, [](const Args& a, CommandContext& ctx) {
        return type_totals(ctx.state, a.u64("generation"), a.u32("id"));
    });
    table.add("search", Mode::Task,
              {generation, id, {"pattern", ArgType::String}, {"minSize", ArgType::U64},
               {"modifiedAfter", ArgType::U64}, {"modifiedBefore", ArgType::U64}, {"limit", ArgType::U32}},
              [](const Args& a, CommandContext& ctx) {
                  SearchArgs s{a.text("pattern"), a.u64("minSize"), a.u64("modifiedAfter"),
                               a.u64("modifiedBefore"), a.u32("limit")};
                  return search(ctx.state, a.u64("generation"), a.u32("id"), s);
              });
}

}  // namespace qd::commands
