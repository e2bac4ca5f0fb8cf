/*
 * Writes the JSON that crosses to the page by appending text to a caller's string, members in a
 * fixed order. append_node_record and append_child_page are the building blocks reused by the
 * scan, delete, delta and page answers. tree_delta_json reads the tree right after a change to
 * describe what the page must update, and append_delta_member splices that text into an object
 * that is already closed. Optional fields are written either as null or left out, member by
 * member.
 */
#include "commands/json_writer.h"

#include <charconv>

#include "platform/utf8.h"

namespace qd::commands {

namespace {

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

}  // namespace

void append_json_string(std::string& out, std::string_view text) { platform::append_json_string(out, text); }

void append_node_record(std::string& out, const scan::NodeRecord& r) {
    out += "{\"id\":";
    append_int(out, r.id);
    out += ",\"parentId\":";
    // Only the root has no parent; it is written as null rather than left out.
    if (r.parent_id)
        append_int(out, *r.parent_id);
    else
        out += "null";
    out += ",\"name\":";
    append_json_string(out, r.name);
    out += ",\"isDir\":";
    append_bool(out, r.is_dir);
    out += ",\"size\":";
    append_int(out, r.size);
    out += ",\"files\":";
    append_int(out, r.files);
    out += ",\"dirs\":";
    append_int(out, r.dirs);
    out += ",\"modified\":";
    if (r.modified)
        append_int(out, *r.modified);
    else
        out += "null";
    out += ",\"error\":";
    append_bool(out, r.error);
    out += ",\"hasChildren\":";
    append_bool(out, r.has_children);
    out += ",\"allocated\":";
    append_int(out, r.allocated);
    out += ",\"countedElsewhere\":";
    append_bool(out, r.counted_elsewhere);
    // systemBytes appears only when the record has a value for it.
    if (r.system_bytes) {
        out += ",\"systemBytes\":";
        append_int(out, *r.system_bytes);
    }
    // "excluded" is written only as true; excludedSize can appear only inside that case.
    if (r.excluded) {
        out += ",\"excluded\":true";
        if (r.excluded_size) {
            out += ",\"excludedSize\":";
            append_int(out, *r.excluded_size);
        }
    }
    // excluded_items gates three members together; a missing byte count or pattern count is
    // written as 0.
    if (r.excluded_items) {
        out += ",\"excludedItems\":";
        append_int(out, *r.excluded_items);
        out += ",\"excludedBytes\":";
        append_int(out, r.excluded_bytes.value_or(0));
        out += ",\"excludePatterns\":";
        append_int(out, r.exclude_patterns.value_or(0));
    }
    if (r.note) {
        out += ",\"note\":";
        append_json_string(out, *r.note);
    }
    if (r.saved_at) {
        out += ",\"savedAt\":";
        // Two different absences: no saved_at leaves the member out, while kNoTime writes
        // "savedAt":null.
        if (*r.saved_at == platform::kNoTime) out += "null";
        else append_int(out, *r.saved_at);
    }
    out += '}';
}

void append_child_page(std::string& out, const scan::ChildPage& page) {
    out += "{\"items\":[";
    // A comma before every item but the first keeps the array valid.
    for (std::size_t i = 0; i < page.items.size(); ++i) {
        if (i) out += ',';
        append_node_record(out, page.items[i]);
    }
    out += "],\"moreCount\":";
    append_int(out, page.more_count);
    out += ",\"moreSize\":";
    append_int(out, page.more_size);
    out += ",\"moreAllocated\":";
    append_int(out, page.more_allocated);
    if (page.space) {
        // Rows of their own after the children; no item of the tree stands for them.
        out += ",\"spaceRows\":[{\"kind\":\"free\",\"name\":\"Free space\",\"size\":";
        append_int(out, page.space->free);
        out += "},{\"kind\":\"unknown\",\"name\":\"Unknown\",\"size\":";
        append_int(out, page.space->unknown);
        out += ",\"note\":\"Used space that no scanned item holds: items the scan could not read or was "
               "told to leave out, and the file system's own data";
        // A non-zero reserved amount extends the note before its closing quote; "reserved" itself
        // is written either way, 0 included.
        out += page.space->reserved ? ", with the space it keeps back for the system\",\"reserved\":" : "\",\"reserved\":";
        append_int(out, page.space->reserved);
        out += "}]";
    }
    out += '}';
}

std::string json_string(std::string_view text) { return platform::json_string(text); }

std::string scan_result_json(const ScanResult& r) {
    std::string out = "{\"generation\":";
    append_int(out, r.generation);
    out += ",\"root\":";
    append_node_record(out, r.root);
    if (r.fast_scan_needs_admin) out += ",\"fastScanNeedsAdmin\":true";
    out += '}';
    return out;
}

std::string delete_result_json(const DeleteResult& r) {
    std::string out = "{\"deleted\":";
    append_bool(out, r.deleted);
    out += ",\"root\":";
    if (r.root)
        append_node_record(out, *r.root);
    else
        out += "null";
    out += '}';
    append_delta_member(out, r.delta);
    return out;
}

std::string tree_delta_json(const scan::ScanTree& tree, std::uint64_t generation, const scan::TreeDelta& delta) {
    std::string out = "{\"generation\":";
    append_int(out, generation);
    out += ",\"changed\":[";
    bool first = true;
    // Ids whose record cannot be built are skipped, so the separator follows `first` instead of
    // the loop index.
    for (scan::NodeId id : delta.changed) {
        const auto record = tree.node_record(id);
        if (!record) continue;
        if (!first) out += ',';
        first = false;
        append_node_record(out, *record);
    }
    out += "],\"removed\":[";
    for (std::size_t i = 0; i < delta.removed.size(); ++i) {
        if (i) out += ',';
        append_int(out, delta.removed[i]);
    }
    out += "],\"reordered\":[";
    for (std::size_t i = 0; i < delta.reordered.size(); ++i) {
        if (i) out += ',';
        out += "{\"id\":";
        append_int(out, delta.reordered[i]);
        out += ",\"childCount\":";
        // childCount is read from the tree as it is now, after the change.
        append_int(out, tree.children(delta.reordered[i]).size());
        out += '}';
    }
    out += "],\"pages\":[";
    for (std::size_t i = 0; i < delta.paged.size(); ++i) {
        if (i) out += ',';
        out += "{\"id\":";
        append_int(out, delta.paged[i]);
        out += ',';
        std::string page;
        // The page is written into its own string starting with '{'; appending from offset 1 drops
        // that brace, so its members follow the id in the same object and its closing brace closes
        // it. E.g. page {"items":[],...} gives {"id":7,"items":[],...}. The first page is taken,
        // at offset 0.
        append_child_page(page, tree.children_page(delta.paged[i], 0, tree.measure()));
        out.append(page, 1);  // its members after the id
    }
    out += "]}";
    return out;
}

void append_delta_member(std::string& json, const std::string& delta) {
    // Acts only on text ending in '}'; anything else, empty included, is left as it is. E.g.
    // {"a":1} with an empty delta becomes {"a":1,"delta":null}.
    if (json.empty() || json.back() != '}') return;
    json.pop_back();
    json += ",\"delta\":";
    json += delta.empty() ? std::string("null") : delta;
    json += '}';
}

std::string progress_payload_json(const ProgressPayload& p) {
    std::string out = "{\"files\":";
    append_int(out, p.files);
    out += ",\"dirs\":";
    append_int(out, p.dirs);
    out += ",\"bytes\":";
    append_int(out, p.bytes);
    out += ",\"current\":";
    append_json_string(out, p.current);
    out += ",\"allocated\":";
    append_int(out, p.allocated);
    if (p.volume_used) {
        out += ",\"volumeUsed\":";
        append_int(out, *p.volume_used);
    }
    out += '}';
    return out;
}

void append_drive_record(std::string& out, const DriveRecord& d) {
    out += "{\"root\":";
    append_json_string(out, d.root);
    out += ",\"label\":";
    append_json_string(out, d.label);
    out += ",\"kind\":";
    append_json_string(out, d.kind);
    // Both or neither: a half-known volume is shown as unknown.
    const bool known = d.total && d.free;
    out += ",\"total\":";
    if (known)
        append_int(out, *d.total);
    else
        out += "null";
    out += ",\"free\":";
    if (known)
        append_int(out, *d.free);
    else
        out += "null";
    // The unmounted volume's members come last, after total and free.
    if (d.unmounted_ntfs_bytes) {
        out += ",\"unmountedNtfs\":true,\"volumeBytes\":";
        append_int(out, *d.unmounted_ntfs_bytes);
    }
    out += '}';
}

std::string drive_list_json(const std::vector<DriveRecord>& drives) {
    std::string out = "[";
    for (std::size_t i = 0; i < drives.size(); ++i) {
        if (i) out += ',';
        append_drive_record(out, drives[i]);
    }
    out += ']';
    return out;
}

std::string app_info_json(const AppInfo& info) {
    std::string out = "{\"name\":";
    append_json_string(out, info.name);
    out += ",\"version\":";
    append_json_string(out, info.version);
    out += ",\"copyright\":";
    append_json_string(out, info.copyright);
    // notice is left out entirely when empty, so the object then has only its three fixed members.
    if (!info.notice.empty()) {
        out += ",\"notice\":";
        append_json_string(out, info.notice);
    }
    out += '}';
    return out;
}

std::string node_record_json(const scan::NodeRecord& r) {
    std::string out;
    append_node_record(out, r);
    return out;
}

std::string child_page_json(const scan::ChildPage& page) {
    std::string out;
    // Room is reserved up front from the item count so the appends rarely reallocate.
    out.reserve(64 + page.items.size() * 160);
    append_child_page(out, page);
    return out;
}

}  // namespace qd::commands
