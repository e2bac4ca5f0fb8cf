/*
 * Answers the page's largest-files, type-totals, search and ancestors commands from the stored
 * scan tree as JSON text. The three list commands each take a QueryTicket of their kind, lock the
 * tree shared, resolve (generation, id) and give the scan walk a stop check that polls the ticket,
 * so a newer query of that kind or a change of the tree ends the walk with "SUPERSEDED". The head
 * (the folder's totals) and the items (records with their paths) are written while the shared lock
 * is still held, so ids and paths describe one state of the tree. ancestors only climbs parent
 * links. register_find_commands binds the four functions to command names and typed arguments.
 */
#include "commands/find_commands.h"

#include <algorithm>
#include <charconv>

#include "commands/json_writer.h"
#include "platform/path.h"
#include "platform/paths.h"
#include "scan/treemap.h"

namespace qd::commands {

namespace {

// Accepts 1 through scan::kMaxFoundLimit inclusive; 0 is refused, so no list is asked for empty.
bool limit_ok(std::uint64_t limit) { return limit >= 1 && limit <= scan::kMaxFoundLimit; }

// The answer's head: which tree and folder it is about and that folder's totals, which the
// page needs for shares.
void append_head(std::string& out, std::uint64_t generation, const scan::ScanTree& tree, scan::NodeId id) {
    // The object is left open, with no closing brace, so the caller can append its own members and
    // close it; generation and id are echoed so the page can match the answer to its request.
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
    // The path of the parent is looked up only for an item that has one, so the root's folder is
    // written as empty text.
    const std::optional<scan::NodeRecord> r = tree.node_record(id);
    const std::optional<std::string> path = tree.path_of(id);
    const scan::Node& n = tree.node(id);
    const std::optional<std::string> folder =
        n.has_parent() ? tree.path_of(n.parent) : std::optional<std::string>();
    if (!r || !path) return;  // cannot happen under the lock: the walk sees live items only
    append_node_record(out, *r);
    // The record's last character, its closing brace, is dropped so that path and folder join the
    // same object, which is closed again at the end.
    out.pop_back();
    out += ",\"path\":";
    append_json_string(out, *path);
    out += ",\"folder\":";
    append_json_string(out, folder.value_or(std::string()));
    out += '}';
}

// `more`: members after the list's own, each with its leading comma.
void append_found_list(std::string& out, const scan::ScanTree& tree, const scan::FoundList& found,
                       std::string_view more = {}) {
    out += ",\"items\":[";
    bool first = true;
    // Items are written in the order the FoundList holds them; the scan query decides that order.
    for (const scan::NodeId id : found.items) {
        if (!first) out += ',';
        first = false;
        append_found_record(out, tree, id);
    }
    out += "],\"moreCount\":";
    append_int(out, found.more_count);
    // `more` goes in before the closing brace, so search's mode member lands inside the top-level
    // object.
    out += more;
    out += '}';
}

// Stops a query once it is superseded (QueryTicket).
scan::StopCheck stop_when_superseded(const QueryTicket& ticket, const SharedTreeGuard& tree) {
    // Both are captured by reference, so the check may only run while the caller's ticket and
    // guard live; found_answer and type_totals call the walk inside that lifetime.
    return [&ticket, &tree] { return ticket.superseded(tree); };
}

// The reply the page reads as "a newer query replaced this one".
host::Reply superseded() { return std::unexpected(std::string(kSuperseded)); }

// A list of found items under the folder (generation, id): `find` runs under the shared tree
// lock, and the answer is written from that same state of the tree.
// `narrow` may name another folder to list below, from the resolved one (or a sentence).
template <class Find, class Narrow>
host::Reply found_answer(AppState& state, QueryKind kind, std::uint64_t generation, std::uint32_t id, Find&& find,
                         Narrow&& narrow, std::string_view more) {
    // The ticket is made before the tree is locked, so it already exists for the whole walk its
    // stop check polls.
    const QueryTicket ticket(state, kind);
    const SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
    auto node = resolve(tree, generation, id);
    if (!node) return std::unexpected(node.error());
    const scan::ScanTree& t = tree.stored()->tree;
    // The head below describes `below`, not the resolved folder, so a search with `in` reports the
    // totals of the folder it searched; narrow's error sentence is answered unchanged.
    const std::expected<scan::NodeId, std::string> below = narrow(t, *node);
    if (!below) return std::unexpected(below.error());
    // An empty optional from `find` is always answered as superseded; search keeps its own flag to
    // tell a time-out apart.
    const std::optional<scan::FoundList> found = find(t, *below, stop_when_superseded(ticket, tree));
    if (!found) return superseded();
    std::string out;
    // Only a capacity hint: 64 bytes for the head and about 200 per item; a longer answer just
    // grows the string.
    out.reserve(64 + found->items.size() * 200);
    append_head(out, generation, t, *below);
    append_found_list(out, t, *found, more);
    return out;
}

// The form used when no narrowing is needed: the identity `narrow` keeps the resolved folder and
// no extra members are added.
template <class Find>
host::Reply found_answer(AppState& state, QueryKind kind, std::uint64_t generation, std::uint32_t id, Find&& find) {
    return found_answer(
        state, kind, generation, id, std::forward<Find>(find),
        [](const scan::ScanTree&, scan::NodeId node) -> std::expected<scan::NodeId, std::string> { return node; }, {});
}

// Regex, and any value outside the three listed, is named "regex".
std::string_view mode_name(scan::SearchMode mode) {
    switch (mode) {
        case scan::SearchMode::Contains: return "contains";
        case scan::SearchMode::Wildcard: return "wildcard";
        case scan::SearchMode::Regex: break;
    }
    return "regex";
}

// Only A to Z are folded, so bytes of multi-byte UTF-8 characters must match exactly; texts of
// different byte lengths are never equal.
bool same_ascii_folded(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The folder that the search's `in` names from `node`: relative to it, or by its full path
// within the scanned folder (drive letters and the like compared without case on Windows).
std::expected<scan::NodeId, std::string> folder_named(const scan::ScanTree& tree, scan::NodeId node, const std::string& in) {
    namespace path = platform::path;
    const platform::PathStyle style = platform::native_path_style();
    const auto not_here = [&] { return std::unexpected("The folder \"" + in + "\" is not in this scan."); };
    std::string_view relative = in;
    scan::NodeId from = node;
    // Example on Windows: root "C:\Data" and `in` "c:\data\Logs" give head "c:\data", which
    // matches without case; the rest "\Logs" starts at a separator, so the search goes on from the
    // scan's root.
    if (path::root_length(in, style) > 0) {
        const std::string& root = tree.root_path();
        // The head is cut to `in`'s length, so an `in` shorter than the root fails the comparison
        // instead of reading past its end.
        std::string_view head = relative.substr(0, std::min(root.size(), relative.size()));
        const bool same = style == platform::PathStyle::Windows ? same_ascii_folded(head, root) : head == root;
        if (!same) return not_here();
        // Reached only when the comparison matched, which needs `in` to be at least as long as the
        // root, so the prefix is there to remove.
        relative.remove_prefix(root.size());
        // "/data" is not below "/dat": the rest starts a new name.
        const bool at_name = root.empty() || root.back() == path::separator(style) || root.back() == '/' ||
                             relative.empty() || relative.front() == '/' || relative.front() == path::separator(style);
        // Example: root "/dat" and `in` "/data" leave "a", which starts in the middle of a name,
        // so the folder is not in this scan.
        if (!at_name) return not_here();
        // A full path is looked up from node 0, the scanned folder, not from the folder named by
        // (generation, id).
        from = 0;
    }
    const std::optional<scan::NodeId> found = scan::item_at(tree, from, relative);
    if (!found) return not_here();
    // The item exists but is a file; searching needs a folder, so this gets its own sentence.
    if (!tree.node(*found).is_dir()) return std::unexpected("\"" + in + "\" is a file, not a folder.");
    return *found;
}

}  // namespace

// The limit is checked before any lock is taken; the lambda captures it by value because
// found_answer calls it later, under the lock.
host::Reply largest_files(AppState& state, std::uint64_t generation, std::uint32_t id, std::uint64_t limit) {
    if (!limit_ok(limit)) return std::unexpected(std::string(kLimitMessage));
    return found_answer(state, QueryKind::LargestFiles, generation, id,
                        [limit](const scan::ScanTree& t, scan::NodeId node, const scan::StopCheck& stop) {
                            return scan::largest_files(t, node, limit, stop);
                        });
}

// Not built on found_answer: the answer is a list of per-extension totals rather than items, so it
// needs no paths.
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
    // The totals are owned by `found` and the rest reads only them, so the shared lock is let go
    // before they are written, letting writers of the tree go on.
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
        // Each total also carries a numeric group, the treemap's type group for its extension.
        append_int(out, static_cast<unsigned>(scan::type_group_of_extension(total.ext)));
        out += '}';
    }
    out += "]}";
    return out;
}

// All argument checks come before found_answer takes the ticket and the lock, so a bad request
// never supersedes a running search.
host::Reply search(AppState& state, std::uint64_t generation, std::uint32_t id, const SearchArgs& args) {
    if (!limit_ok(args.limit)) return std::unexpected(std::string(kLimitMessage));
    // The bounds arrive unsigned but the filter holds signed 64-bit times; anything above
    // INT64_MAX would turn negative when cast, so it is refused.
    if (args.modified_after > INT64_MAX || args.modified_before > INT64_MAX)
        return std::unexpected(std::string("A time bound of the search is out of range."));
    auto query = scan::read_name_query(args.pattern);
    if (!query) return std::unexpected(std::move(query.error()));
    // The time bounds start unset and are set only when non-zero, which keeps 0 as "no bound";
    // kSearchTimeLimit caps how long the walk may run.
    scan::SearchFilter filter{std::move(query->pattern), args.min_size, std::nullopt, std::nullopt, kSearchTimeLimit};
    if (args.modified_after) filter.modified_after = static_cast<std::int64_t>(args.modified_after);
    if (args.modified_before) filter.modified_before = static_cast<std::int64_t>(args.modified_before);
    // Passed as `more`, it lets the page show how the box's text was read.
    const std::string more = ",\"mode\":\"" + std::string(mode_name(query->mode)) + '"';

    // found_answer answers every empty result as superseded, so the lambda records whether the
    // walk stopped because it ran out of time; that case gets the too-slow sentence instead.
    bool too_slow = false;
    host::Reply answer = found_answer(
        state, QueryKind::Search, generation, id,
        [&filter, &args, &too_slow](const scan::ScanTree& t, scan::NodeId node,
                                    const scan::StopCheck& stop) -> std::optional<scan::FoundList> {
            auto found = scan::search(t, node, filter, args.limit, stop);
            if (found) return std::move(*found);
            too_slow = found.error() == scan::SearchStop::TooSlow;
            return std::nullopt;
        },
        [&args](const scan::ScanTree& t, scan::NodeId node) -> std::expected<scan::NodeId, std::string> {
            if (!args.in) return node;
            return folder_named(t, node, *args.in);
        },
        more);
    // A time-out replaces the SUPERSEDED reply found_answer made from the empty result.
    if (too_slow) return std::unexpected(std::string(scan::kSearchTooSlowMessage));
    return answer;
}

// Takes no QueryTicket: it only climbs parent links, so it cannot be superseded.
host::Reply ancestors(AppState& state, std::uint64_t generation, std::uint32_t id) {
    SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
    auto node = resolve(tree, generation, id);
    if (!node) return std::unexpected(node.error());
    const scan::ScanTree& t = tree.stored()->tree;
    std::vector<scan::NodeId> chain;
    // The chain collects the parents from the nearest up to the root and excludes the item itself;
    // the root has no parent and gives an empty chain.
    for (scan::NodeId cur = *node; t.node(cur).has_parent();) {
        cur = t.node(cur).parent;
        chain.push_back(cur);
    }
    // The ids are copied into `chain`, so the lock is let go before the text is written.
    tree.unlock();
    std::string out = "[";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // Any size above 1 means a number is already written after "[", so a comma is needed.
        if (out.size() > 1) out += ',';
        append_int(out, *it);
    }
    out += ']';
    return out;
}

void register_find_commands(CommandTable& table) {
    const ArgSpec generation{"generation", ArgType::U64};
    const ArgSpec id{"id", ArgType::U32};
    // The limit is read as a 32-bit number and widened; limit_ok in largest_files still bounds it.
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
               {"modifiedAfter", ArgType::U64}, {"modifiedBefore", ArgType::U64}, {"limit", ArgType::U32},
               {"in", ArgType::String, Presence::Optional}},
              [](const Args& a, CommandContext& ctx) {
                  // `in` starts unset and is set only when the request carries it, so an absent
                  // `in` searches the folder named by (generation, id).
                  SearchArgs s{a.text("pattern"), a.u64("minSize"), a.u64("modifiedAfter"),
                               a.u64("modifiedBefore"), a.u32("limit"), std::nullopt};
                  if (a.has("in")) s.in = a.text("in");
                  return search(ctx.state, a.u64("generation"), a.u32("id"), s);
              });
}

}  // namespace qd::commands
