#pragma once
// Compact JSON for the records that cross to the page, members in their fixed order. The hot
// records (one per tree item) are written directly rather than through a document object.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/tree.h"

namespace qd::commands {

// A whole number as JSON text.
template <class T>
void append_int(std::string& out, T v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Appends `text` as a JSON string. Bytes that are not valid UTF-8 become U+FFFD, so the
// output is always valid JSON whatever a file name held.
void append_json_string(std::string& out, std::string_view text);

// The JSON text of one string value, e.g. the answer of take_launch_target.
std::string json_string(std::string_view text);
inline constexpr std::string_view kJsonNull = "null";

void append_node_record(std::string& out, const scan::NodeRecord& r);
void append_child_page(std::string& out, const scan::ChildPage& page);

std::string node_record_json(const scan::NodeRecord& r);
std::string child_page_json(const scan::ChildPage& page);

// The answer of start_scan.
struct ScanResult {
    std::uint64_t generation;
    scan::NodeRecord root;
    // After the root, only when true: the folder was walked where an elevated copy of the
    // program would have read its drive's file table ("fastScanNeedsAdmin").
    bool fast_scan_needs_admin = false;
};
std::string scan_result_json(const ScanResult& r);

// What a change of the stored tree touched, as the page applies it to the rows it holds:
// {"generation", "changed": [NodeRecord], "removed": [id], "reordered": [{"id", "childCount"}],
//  "pages": [{"id", then the ChildPage members}]}. Read from the tree right after the change, under
// the tree lock.
std::string tree_delta_json(const scan::ScanTree& tree, std::uint64_t generation, const scan::TreeDelta& delta);
// Appends `"delta":` and the delta's JSON (null when empty) as the last member of the object
// `json` holds, after its specified members.
void append_delta_member(std::string& json, const std::string& delta);

// The answer of delete_node; `root` is absent when the tree was replaced meanwhile or its root
// is no longer available. `delta`: tree_delta_json of the change, empty when nothing changed.
struct DeleteResult {
    bool deleted;
    std::optional<scan::NodeRecord> root;
    std::string delta = {};
};
std::string delete_result_json(const DeleteResult& r);

// The payload of "scan-progress".
struct ProgressPayload {
    std::uint64_t files, dirs, bytes;
    std::string current;
    // After those: the space on disk counted so far and, when the scanned folder is a volume's
    // root, the volume's used space (what the scan is expected to find at most).
    std::uint64_t allocated = 0;
    std::optional<std::uint64_t> volume_used;
};
std::string progress_payload_json(const ProgressPayload& p);

// One drive of list_drives; `total` and `free` are both present or both absent.
struct DriveRecord {
    std::string root;
    std::string label;
    std::string_view kind;  // "fixed", "removable", "network", "optical", "ram" or "other"
    std::optional<std::uint64_t> total, free;
    // After those: an NTFS volume no one mounted, scanned from its file table by the device's
    // path ("unmountedNtfs": true, "volumeBytes": its size); total and free are then unknown.
    std::optional<std::uint64_t> unmounted_ntfs_bytes;
};
void append_drive_record(std::string& out, const DriveRecord& d);
std::string drive_list_json(const std::vector<DriveRecord>& drives);

// The answer of app_info.
struct AppInfo {
    std::string_view name, version, copyright;
    // Why the page is not shown where it normally is (the browser standing in for the window);
    // written as a trailing "notice" member only when there is one.
    std::string_view notice = {};
};
std::string app_info_json(const AppInfo& info);

}  // namespace qd::commands
