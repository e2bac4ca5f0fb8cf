#pragma once
// Saved scans (.qscan): a whole tree in a compact file, read back into the same tree.
//
// Layout (little-endian): the opening, the same in every format version: the mark "QDSCAN\r\n",
// the format version (u32), the header's length (u32), a checksum of the whole file but its own
// eight bytes (u64), the file's length (u64). Then the header: item and folder counts, when it
// was scanned, the scanned folder's volume and id, its path, the options, (from format 2) where
// the tree was read from (a walk, or a volume's file table: unmounted or mounted, and the space
// of the volume's own files), each column's length (varints and length-prefixed texts). Then the items in the tree's order (pre-order, each
// folder's children in size order) split into columns of like values (a tag byte per item,
// child counts, names as their on-disk bytes, lengths, spaces on disk where they do not follow
// from the length, times as differences, link identities), each column one zstd frame with its
// own content checksum. Folder totals are not stored: reading sums them again, so a file cannot
// make a tree whose totals disagree with its items.
//
// Reading refuses a file that is not a saved scan, is cut short, was changed after it was
// written, or was written by a newer format, with a sentence that says which; it never hands
// back part of a tree.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "scan/tree.h"

namespace qd::history {

inline constexpr std::uint32_t kSnapshotVersion = 2;
inline constexpr std::string_view kSnapshotExtension = ".qscan";

struct SnapshotInfo {
    std::uint32_t version = kSnapshotVersion;     // as read; writing always writes the current one
    std::string root_path;                        // the scanned folder, as the tree has it
    platform::FileIdentity root_identity;         // volume and folder id of the scanned folder
    std::int64_t scanned_at = platform::kNoTime;  // ms since 1970 UTC: when the scan ended
    std::vector<std::string> options;             // the scan's options, as their command-line text
    // Read from a volume's file table rather than walked (none in format 1 files).
    std::optional<scan::ScanTree::VolumeSource> volume;
    std::uint64_t items = 0;                      // live items, the scanned folder included
};

struct Snapshot {
    SnapshotInfo info;
    scan::ScanTree tree;
};

// Facts for a tree just scanned: its folder, identity and source, `scanned_at` and `options` as
// given (the tree's own options when none are).
SnapshotInfo info_for(const scan::ScanTree& tree, std::int64_t scanned_at, std::vector<std::string> options = {});

// Writes the live items of `tree` to `out`. Fails only when the stream does.
std::expected<void, std::string> write_snapshot(std::ostream& out, const scan::ScanTree& tree, const SnapshotInfo& info);

// Reads a whole saved scan. The error is a sentence about the file ("It is not a saved scan.").
std::expected<Snapshot, std::string> read_snapshot(std::istream& in);
std::expected<Snapshot, std::string> read_snapshot(std::string_view bytes);

// Only the facts, without building the tree (a list of saved scans shows these).
std::expected<SnapshotInfo, std::string> read_snapshot_info(std::string_view bytes);

}  // namespace qd::history
