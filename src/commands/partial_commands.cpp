/*
 * Turns what a running scan has seen so far into the JSON the page draws. scan_partial copies the
 * current progress record out of the shared slot under its lock, asks its partial tree for a
 * snapshot of at most kPartialItems children ordered by size or by allocated space, and
 * partial_tree_json writes that snapshot out field by field in a fixed order.
 */
#include "commands/partial_commands.h"

#include <memory>
#include <mutex>

#include "commands/json_writer.h"

namespace qd::commands {

namespace {
void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }
}  // namespace

std::string partial_tree_json(const scan::PartialTree::Snapshot& s) {
    std::string out = "{\"started\":";
    append_bool(out, s.started);
    out += ",\"name\":";
    append_json_string(out, s.name);
    out += ",\"size\":";
    append_int(out, s.size);
    out += ",\"allocated\":";
    append_int(out, s.allocated);
    out += ",\"files\":";
    append_int(out, s.files);
    out += ",\"dirs\":";
    append_int(out, s.dirs);
    out += ",\"items\":[";
    for (std::size_t i = 0; i < s.items.size(); ++i) {
        const scan::PartialTree::Item& item = s.items[i];
        // A comma goes before every item but the first, so the array stays valid JSON.
        if (i) out += ',';
        out += "{\"name\":";
        append_json_string(out, item.name);
        out += ",\"dir\":";
        append_bool(out, item.dir);
        out += ",\"size\":";
        append_int(out, item.size);
        out += ",\"allocated\":";
        append_int(out, item.allocated);
        out += ",\"files\":";
        append_int(out, item.files);
        out += ",\"dirs\":";
        append_int(out, item.dirs);
        out += ",\"scanning\":";
        append_bool(out, item.scanning);
        out += ",\"excluded\":";
        append_bool(out, item.excluded);
        out += '}';
    }
    // Children beyond the snapshot's items are not listed; they reach the page only as these three
    // totals.
    out += "],\"moreCount\":";
    append_int(out, s.more_count);
    out += ",\"moreSize\":";
    append_int(out, s.more_size);
    out += ",\"moreAllocated\":";
    append_int(out, s.more_allocated);
    out += '}';
    return out;
}

host::Reply scan_partial(AppState& state, bool by_allocated) {
    std::shared_ptr<scan::Progress> progress;
    {
        std::lock_guard lock(state.progress_lock);
        // The shared pointer is copied under the lock and the snapshot is taken after the lock is
        // released, so a scan that ends meanwhile cannot free the progress being read.
        progress = state.progress_slot;
    }
    // An empty slot means no scan is running, and the page gets JSON null.
    if (!progress) return std::string(kJsonNull);
    return partial_tree_json(progress->partial.snapshot(kPartialItems, by_allocated));
}

}  // namespace qd::commands
