#pragma once
// Scan history as commands: save_scan writes the stored scan to a file (by default a saved scan
// in the history folder), open_scan makes a saved scan or an export the stored scan, as a scan
// would, list_history lists the history folder's saved scans, and compare_scans tells what
// changed from a saved scan to the stored one.

#include <string>

#include "commands/table.h"
#include "scan/tree.h"

namespace qd::commands {

// Where save_scan puts saved scans when it is given no path: "history" in the program's own
// state folder (the log file's folder). Any thread.
std::string history_folder();

// {"old": NodeRecord, "new": NodeRecord, "changes": [{"path", "sizeDelta", "allocatedDelta",
// "filesDelta", "state": "grown"|"shrunk"|"new"|"gone"}]}, the changes as history::diff_trees
// orders them.
std::string diff_json(const scan::ScanTree& old_tree, const scan::ScanTree& new_tree);

// save_scan {generation, path?} -> {"path", "bytes", "items"}
// open_scan {path} -> ScanResult (as start_scan), under the busy flag
// list_history {} -> [{"path", "rootPath", "scannedAt", "items", "bytes"}], newest first
// compare_scans {generation, path} -> diff_json(the saved scan at path, the stored scan)
void register_history_commands(CommandTable& table);

}  // namespace qd::commands
