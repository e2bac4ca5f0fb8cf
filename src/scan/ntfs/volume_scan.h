#pragma once
// A second source of the scan tree: an NTFS volume (an image file or a block device) read
// directly from its master file table, read-only, never mounted. The tree is the one the walker
// would build from the mounted volume: the same sizes, counts, times, order and hard-link rule.
//
// Blocking: call from a worker thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scan/ntfs/mft_reader.h"
#include "scan/tree.h"
#include "scan/walker.h"

namespace qd::scan {

// What a scan target that is not a folder holds: an NTFS volume or not, and when it is one whose
// file table cannot be read, why (a sentence the user is shown as it stands).
struct VolumeProbe {
    bool is_volume = false;
    std::string problem;  // empty: it can be scanned
};
VolumeProbe probe_volume(std::string_view path);

// The volume at `path` as a tree whose root is `path`. NotADirectory when it is not (or no
// longer) a readable NTFS volume, Cancelled when `progress.stop` was set.
std::expected<ScanTree, ScanError> scan_volume(std::string_view path, Progress& progress);

// The folder `path` read from its volume's file table, when it is on a mounted NTFS volume
// whose device this process may read (platform::volume_root_of, volume_device_of): the whole
// table is read and the folder's subtree kept. Nothing when the walk must do. The tree's items
// are reached through their paths, as after a walk.
std::optional<std::expected<ScanTree, ScanError>> scan_mounted_volume(std::string_view path, Progress& progress);

namespace ntfs {

// What the reader found beside the tree.
struct VolumeFacts {
    std::uint64_t damaged = 0;  // records that could not be read or failed their checks
    std::uint64_t orphans = 0;  // names whose folder is missing or loops back on itself: left out
};

// The same from any source of the volume's bytes (tests and the fuzz entry use memory).
// `mounted`: the root folder of the volume, mounted at root_path, whose identity the tree's
// actions check (unknown: the tree is read from an image or an unmounted device).
// `root`: the folder the tree is of, by its file-table reference (its reuse count 0: any); the
// volume's root folder by default. A tree of a folder below it leaves the volume's own space
// out, and is refused when the table holds no such folder in use.
std::expected<ScanTree, ReadError> scan_source(ByteSource& source, std::string root_path, Progress& progress,
                                               VolumeFacts* facts = nullptr, platform::FileIdentity mounted = {},
                                               FileRef root = FileRef{kRootRecord});

}  // namespace ntfs

}  // namespace qd::scan
