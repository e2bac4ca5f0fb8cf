#pragma once
// Other tools' forms of a scan: the JSON export of the terminal disk-usage tool ncdu (read and
// written, streamed both ways), and a CSV of every item (written).
//
// The export is a top-level array [1, minor, {metadata}, root]; a folder is an array whose
// first element is its own info object, followed by its children; a file is an info object:
// name, asize (length), dsize (space on disk), ino/nlink/hlnkc for files with several names,
// dev where it differs from the folder above, read_error, excluded, notreg, and in the extended
// form mtime (seconds), uid, gid and mode. Names are written as their bytes: a name that is not
// UTF-8 stays as it is on disk, as that tool writes and reads it.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>

#include "history/snapshot.h"
#include "scan/tree.h"

namespace qd::history {

// Writes the live items of `tree` as an export (the extended form: files carry mtime).
// Folders carry no length of their own (the tree's lengths are its files'), and their own
// listing's space as dsize, so the tool's totals equal the tree's.
std::expected<void, std::string> write_export_json(std::ostream& out, const scan::ScanTree& tree,
                                                   const SnapshotInfo& info);

// Reads an export into a tree. Items marked excluded are left out, as the tool leaves them out
// of its totals; so are symbolic links where the export says what an item is (mode), since a
// scan never counts them. A folder's own dsize counts as its listing's space, its asize not at
// all. The error is a sentence about the file.
std::expected<Snapshot, std::string> read_export_json(std::istream& in);

// Every live item, one line each in the tree's order after a header line:
// path,size,on disk,files,folders,modified (modified: UTC, ISO 8601 with milliseconds, or empty).
// Fields holding a comma, a quote or a line break are quoted, quotes doubled.
std::expected<void, std::string> write_csv(std::ostream& out, const scan::ScanTree& tree);

// A time in ms since 1970 UTC as 2024-01-01T00:00:00.000Z.
std::string iso_time(std::int64_t ms);

}  // namespace qd::history
