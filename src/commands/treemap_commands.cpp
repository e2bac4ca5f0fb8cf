/*
 * Answers the three treemap commands over the stored scan tree: each checks its arguments,
 * resolves the folder by generation and id under the shared tree lock, and writes its JSON answer
 * by hand. The treemap and treemap_matches commands also take a QueryTicket before the lock. Their
 * layout polls that ticket through the guard, so a newer query or a change of the tree cancels it
 * and the answer becomes kSuperseded. The two commands lay out with the same arguments and the
 * same layout call, so the indexes treemap_matches writes are positions in the arrays of the
 * treemap answer. register_treemap_commands binds the argument specs and rejects an unknown
 * measure before either command runs.
 */
#include "commands/treemap_commands.h"

#include <cmath>
#include <vector>

#include "commands/json_writer.h"
#include "commands/scan_commands.h"
#include "scan/queries.h"
#include "scan/treemap.h"

namespace qd::commands {

namespace {

// Either side outside 1..kMaxTreemapSide gives the size message, and a minimum area of 0 gives the
// area message. The result is the text to send back, or nullopt when the arguments are usable.
// Callers run it before taking a ticket or the lock.
std::optional<std::string> check_args(const TreemapArgs& args) {
    if (args.width < 1 || args.width > kMaxTreemapSide || args.height < 1 || args.height > kMaxTreemapSide)
        return std::string(kTreemapSizeMessage);
    if (args.min_area < 1) return std::string(kTreemapAreaMessage);
    return std::nullopt;
}

// An explicit `by` wins; otherwise the tree's own measure is used, the one its children are sorted
// by.
scan::Measure measure_of(const TreemapArgs& args, const scan::ScanTree& t) { return args.by.value_or(t.measure()); }

// The pixel counts become doubles for the layout; the minimum area stays in device pixels.
scan::TreemapArea area_of(const TreemapArgs& args) {
    return scan::TreemapArea{static_cast<double>(args.width), static_cast<double>(args.height),
                             static_cast<double>(args.min_area)};
}

// Writes `,"key":[...]` with one entry per rectangle and a comma between entries; an empty vector
// gives `[]`. The leading comma means it must follow an object already opened by append_head.
template <class Field>
void append_array(std::string& out, std::string_view key, const std::vector<scan::TreemapRect>& rects, Field&& field) {
    out += ",\"";
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < rects.size(); ++i) {
        if (i) out += ',';
        field(rects[i]);
    }
    out += ']';
}

// The layout in the tree's measure; std::nullopt once the query is superseded.
std::optional<std::vector<scan::TreemapRect>> layout(const scan::ScanTree& t, scan::NodeId node, const TreemapArgs& args,
                                                     const QueryTicket& ticket, const SharedTreeGuard& guard) {
    // The cancellation lambda holds ticket and guard by reference; both live in the calling
    // command's frame for the whole layout.
    return scan::layout_treemap(t, node, area_of(args), scan::size_of_measure(measure_of(args, t)),
                                [&] { return ticket.superseded(guard); });
}

// Opens the answer's object and leaves it open; each caller appends its own fields and the closing
// brace.
void append_head(std::string& out, std::uint64_t generation, scan::NodeId id) {
    out += "{\"generation\":";
    append_int(out, generation);
    out += ",\"id\":";
    append_int(out, id);
}

}  // namespace

// Bad arguments are turned away first, so they never take a ticket or wait for the lock.
host::Reply treemap(AppState& state, std::uint64_t generation, std::uint32_t id, const TreemapArgs& args) {
    if (auto bad = check_args(args)) return std::unexpected(std::move(*bad));
    const QueryTicket ticket(state, QueryKind::Treemap);
    const SharedTreeGuard guard = lock_tree_shared(*state.stored_scan);
    // A stale generation or unknown id comes back as resolve's own error text.
    auto node = resolve(guard, generation, id);
    if (!node) return std::unexpected(node.error());
    const scan::ScanTree& t = guard.stored()->tree;
    const auto laid = layout(t, *node, args, ticket, guard);
    // A cancelled layout answers with kSuperseded and writes nothing else.
    if (!laid) return std::unexpected(std::string(kSuperseded));
    const std::vector<scan::TreemapRect>& rects = *laid;

    std::string out;
    // Only a capacity hint: 256 bytes for the head, crumbs and names, plus 64 per rectangle for
    // its numbers.
    out.reserve(256 + rects.size() * 64);
    append_head(out, generation, *node);
    out += ",\"path\":";
    // A node without a path gives the empty string rather than failing the answer.
    append_json_string(out, t.path_of(*node).value_or(std::string()));
    out += ",\"size\":";
    append_int(out, t.node(*node).size);
    out += ",\"width\":";
    append_int(out, args.width);
    out += ",\"height\":";
    append_int(out, args.height);
    // The folders from the scanned one down to the shown one: the breadcrumb to back out by.
    std::vector<scan::NodeId> chain{*node};
    while (t.node(chain.back()).has_parent()) chain.push_back(t.node(chain.back()).parent);
    // The chain was built from the shown folder upward, so the reverse walk writes the scanned
    // folder first. For example, chain [7, 3, 0] gives crumbs 0, 3, 7. The parentless root is
    // named by root_path and every other crumb by its name.
    out += ",\"crumbs\":[";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin()) out += ',';
        out += "{\"id\":";
        append_int(out, *it);
        out += ",\"name\":";
        append_json_string(out, t.node(*it).has_parent() ? t.name(*it) : t.root_path());
        out += '}';
    }
    out += ']';
    append_array(out, "ids", rects, [&](const scan::TreemapRect& r) { append_int(out, r.id); });
    append_array(out, "parent", rects, [&](const scan::TreemapRect& r) {
        // The root's missing parent is written literally as -1, since kNoParent itself is not the
        // value the page reads.
        if (r.parent == scan::TreemapRect::kNoParent) out += "-1";
        else append_int(out, r.parent);
    });
    append_array(out, "depth", rects, [&](const scan::TreemapRect& r) { append_int(out, r.depth); });
    // The group is cast so append_int receives a plain unsigned integer.
    append_array(out, "group", rects,
                 [&](const scan::TreemapRect& r) { append_int(out, static_cast<unsigned>(r.group)); });
    // Edges rounded rather than sizes, so rectangles that meet in the layout meet on screen.
    const auto edge = [](float v) { return static_cast<long>(std::lround(v)); };
    append_array(out, "x", rects, [&](const scan::TreemapRect& r) { append_int(out, edge(r.x)); });
    append_array(out, "y", rects, [&](const scan::TreemapRect& r) { append_int(out, edge(r.y)); });
    // The width is the difference of the two rounded edges, not the rounded width. For example,
    // x=0.4 and w=10.2 give edges 0 and lround(10.6)=11, so the width is 11, and a neighbour
    // starting at 10.6 begins at 11.
    append_array(out, "w", rects, [&](const scan::TreemapRect& r) { append_int(out, edge(r.x + r.w) - edge(r.x)); });
    append_array(out, "h", rects, [&](const scan::TreemapRect& r) { append_int(out, edge(r.y + r.h) - edge(r.y)); });
    // Sizes come from the tree node, not from the rectangle, so they are the item's bytes rather
    // than its area.
    append_array(out, "sizes", rects, [&](const scan::TreemapRect& r) { append_int(out, t.node(r.id).size); });
    // Names only where one can be drawn: most rectangles of a big map are a few pixels, and
    // their names would be most of the answer. The tooltip asks for the rest (treemap_item).
    out += ",\"labelAt\":[";
    // The indexes that pass the size test, in ascending order. The second loop writes names in
    // this same order, so labels[k] names the rectangle at labelAt[k].
    std::vector<std::uint32_t> labelled;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const scan::TreemapRect& r = rects[i];
        // The test uses the same rounded width and height as the w and h arrays, so a rectangle
        // drawn 31 pixels wide gets no label.
        if (edge(r.x + r.w) - edge(r.x) < kTreemapLabelMinW || edge(r.y + r.h) - edge(r.y) < kTreemapLabelMinH) continue;
        if (!labelled.empty()) out += ',';
        append_int(out, i);
        labelled.push_back(static_cast<std::uint32_t>(i));
    }
    out += "],\"labels\":[";
    for (std::size_t k = 0; k < labelled.size(); ++k) {
        if (k) out += ',';
        append_json_string(out, t.name(rects[labelled[k]].id));
    }
    out += "],\"measure\":";
    // The answer has only two outcomes: any measure other than Allocated is reported as "size".
    out += measure_of(args, t) == scan::Measure::Allocated ? "\"allocated\"" : "\"size\"";
    out += ",\"allocatedSize\":";
    // The shown folder's own space on the drive, next to the per-rectangle allocated array written
    // after it.
    append_int(out, t.node(*node).allocated);
    append_array(out, "allocated", rects, [&](const scan::TreemapRect& r) { append_int(out, t.node(r.id).allocated); });
    out += '}';
    return out;
}

// Uses the same checks and layout call as treemap. Its indexes line up with a treemap answer only
// when the arguments match and the tree is the same.
host::Reply treemap_matches(AppState& state, std::uint64_t generation, std::uint32_t id, const TreemapArgs& args,
                            std::string_view ext) {
    if (auto bad = check_args(args)) return std::unexpected(std::move(*bad));
    // An extension longer than the pattern limit is refused before the ticket or lock is taken.
    if (ext.size() > scan::kMaxPatternChars)
        return std::unexpected(std::string("The extension is too long."));
    const QueryTicket ticket(state, QueryKind::TreemapMatches);
    const SharedTreeGuard guard = lock_tree_shared(*state.stored_scan);
    auto node = resolve(guard, generation, id);
    if (!node) return std::unexpected(node.error());
    const scan::ScanTree& t = guard.stored()->tree;
    const auto laid = layout(t, *node, args, ticket, guard);
    if (!laid) return std::unexpected(std::string(kSuperseded));
    const std::vector<scan::TreemapRect>& rects = *laid;
    std::string out;
    append_head(out, generation, *node);
    out += ",\"match\":[";
    bool first = true;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        // Skips folders and files whose extension differs byte for byte from `ext`; an empty `ext`
        // matches the files whose extension_of is empty.
        if (t.node(rects[i].id).is_dir() || scan::extension_of(t.name(rects[i].id)) != ext) continue;
        if (!first) out += ',';
        first = false;
        append_int(out, i);
    }
    // Closes the match array and the answer object.
    out += "]}";
    return out;
}

// Takes no QueryTicket, so this answer is not cancelled by newer queries; it only waits for the
// shared lock.
host::Reply treemap_item(AppState& state, std::uint64_t generation, std::uint32_t id) {
    const SharedTreeGuard guard = lock_tree_shared(*state.stored_scan);
    auto node = resolve(guard, generation, id);
    if (!node) return std::unexpected(node.error());
    const scan::ScanTree& t = guard.stored()->tree;
    std::string out;
    append_head(out, generation, *node);
    out += ",\"name\":";
    // The root has no parent and is named by its full root path, as in the crumbs.
    append_json_string(out, t.node(*node).has_parent() ? t.name(*node) : t.root_path());
    out += ",\"path\":";
    append_json_string(out, t.path_of(*node).value_or(std::string()));
    out += ",\"size\":";
    append_int(out, t.node(*node).size);
    out += '}';
    return out;
}

void register_treemap_commands(CommandTable& table) {
    // The base specs; treemap_item registers only the first two.
    const std::vector<ArgSpec> args{{"generation", ArgType::U64}, {"id", ArgType::U32},   {"width", ArgType::U32},
                                    {"height", ArgType::U32},     {"minArea", ArgType::U32}};
    std::vector<ArgSpec> map_args = args;
    map_args.push_back({"by", ArgType::String, Presence::Optional});
    // Builds TreemapArgs from parsed arguments. It is called only after the handler has checked
    // `by`, so a failed parse never reaches it and silently falls back to the tree's measure.
    const auto read = [](const Args& a) {
        TreemapArgs out{a.u32("width"), a.u32("height"), a.u32("minArea"), std::nullopt};
        if (a.has("by")) out.by = parse_measure(a.text("by"));
        return out;
    };
    table.add("treemap", Mode::Task, map_args, [read](const Args& a, CommandContext& ctx) -> host::Reply {
        // An unknown measure is refused here with the accepted words, because read would otherwise
        // store an empty optional and use the tree's measure.
        if (a.has("by") && !parse_measure(a.text("by")))
            return std::unexpected("Unknown measure: " + std::string(a.text("by")) + ". Use size or allocated.");
        return treemap(ctx.state, a.u64("generation"), a.u32("id"), read(a));
    });
    // treemap_matches takes every treemap argument, `by` included, plus `ext`, so it can repeat
    // the same layout.
    std::vector<ArgSpec> match_args = map_args;
    match_args.push_back({"ext", ArgType::String});
    table.add("treemap_matches", Mode::Task, match_args, [read](const Args& a, CommandContext& ctx) -> host::Reply {
        if (a.has("by") && !parse_measure(a.text("by")))
            return std::unexpected("Unknown measure: " + std::string(a.text("by")) + ". Use size or allocated.");
        return treemap_matches(ctx.state, a.u64("generation"), a.u32("id"), read(a), a.text("ext"));
    });
    // Needs neither size nor measure: it reads one node and lays nothing out.
    table.add("treemap_item", Mode::Task, {{"generation", ArgType::U64}, {"id", ArgType::U32}},
              [](const Args& a, CommandContext& ctx) { return treemap_item(ctx.state, a.u64("generation"), a.u32("id")); });
}

}  // namespace qd::commands
