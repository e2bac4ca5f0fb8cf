#pragma once
// Scan history as commands: save_scan writes the stored scan to a file (by default a saved scan
// in the history folder), open_scan makes a saved scan or an export the stored scan, as a scan
// would, list_history lists the history folder's saved scans, and compare_scans tells what
// changed from a saved scan to the stored one.

#include <string>

#include "commands/table.h"
#include "scan/tree.h"

namespace qd::commands {

// Where save_scan puts saved scans when it is given no path: "history" in the user's data folder
// (platform::data_folder), a subfolder for each scanned folder; empty when there is none. Any
// thread.
std::string history_folder();

// The saved scans kept of each folder: the newest ones; older ones are taken away as new come.
inline constexpr std::size_t kHistoryKept = 10;
// The settings member that turns keeping finished scans off (true when absent).
inline constexpr std::string_view kKeepHistoryKey = "keepScanHistory";

// {"old": NodeRecord, "new": NodeRecord, "changes": [{"path", "sizeDelta", "allocatedDelta",
// "filesDelta", "state": "grown"|"shrunk"|"new"|"gone"}]}, the changes as history::diff_trees
// orders them.
std::string diff_json(const scan::ScanTree& old_tree, const scan::ScanTree& new_tree);

// save_scan {generation, path?} -> {"path", "bytes", "items"}; without a path, into the scanned
//   folder's history (its oldest saves beyond kHistoryKept taken away)
// open_scan {path} -> ScanResult (as start_scan), under the busy flag; the stored scan is then a
//   saved scan (root member "savedAt"), whose item actions answer saved_scan_message
// list_history {rootPath?} -> [{"path", "rootPath", "scannedAt", "items", "bytes"}], newest
//   first; with rootPath, that folder's history alone
// compare_scans {generation, path} -> diff_json(the saved scan at path, the stored scan)
// keep_scan {generation} -> {"kept": bool, "saved"?: save_scan's answer}: a finished scan into
//   its folder's history, unless keeping is turned off or the stored scan is a saved one
// history_options {} / set_history_options {keep} -> {"keep", "kept": kHistoryKept, "folder"}
// start_compare {generation, path} -> {"path", "scannedAt", "old", "new": NodeRecord, the root's
//   change: "sizeDelta", "allocatedDelta", "filesDelta", "state"}; holds the saved scan
// compare_folder {generation, id} -> {"id", the folder's change, "items": [{"id", change}] for
//   its live children that changed, "gone": [{"name", "isDir", "size", "allocated", "files",
//   "dirs", "modified"}]}; state "grown" | "shrunk" | "new" | "same"
// compare_map {generation, ids: "1,2,..."} -> {"sizeDelta": [...], "state": [0 same, 1 grown,
//   2 shrunk, 3 new]}, one each per id
// end_compare {} -> null
// scan_file_part {generation, format: "qscan"|"json"|"csv", offset} -> {"name", "total",
//   "offset", "data": base64 of up to 1 MiB}
// choose_scan_file {mode: "open"|"save", name?} -> {"dialog": false} in a shell without file
//   dialogs, else {"dialog": true, "path": the picked file or null when cancelled}
// open_scan_part {offset, data: base64, last, compareWith?} -> null, and at the last part
//   open_scan's answer; with compareWith (a generation), start_compare's instead (path "")
void register_history_commands(CommandTable& table);

}  // namespace qd::commands
