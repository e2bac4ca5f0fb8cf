#pragma once
// Mounted volumes as the drive list shows them: one record per drive or mount point a user
// would recognise as a disk, network share, optical disc or RAM disk.
//
// Everything that touches the system blocks (a dead network share can stall a space query):
// call from a worker thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::platform {

enum class DriveKind : std::uint8_t { Fixed, Removable, Network, Optical, Ram, Other };

// "fixed", "removable", "network", "optical", "ram", "other".
std::string_view drive_kind_name(DriveKind kind);

struct Volume {
    std::string root;   // the mount point
    std::string label;  // empty for network volumes and when the space query failed
    DriveKind kind = DriveKind::Other;
    std::optional<std::uint64_t> total, free;  // both present or both absent
};

// Every volume of the running system, ordered by mount point. Never fails: a part that cannot
// be read is left empty.
std::vector<Volume> list_volumes();

// A partition (or a whole disk or loop device) holding an NTFS volume that is not mounted and
// that this user may read: a scan reads its file table directly, by the device's path. Linux;
// none on Windows, where every NTFS volume is a drive of its own.
struct UnmountedVolume {
    std::string device;  // "/dev/sdb2"
    std::string label;   // from /dev/disk/by-label; empty when it has none
    DriveKind kind = DriveKind::Fixed;  // Fixed or Removable
    std::uint64_t bytes = 0;            // the device's size
};
// Ordered by device path. Reads the first sector of every block device without a mounted file
// system: call from a worker thread.
std::vector<UnmountedVolume> list_unmounted_ntfs();

}  // namespace qd::platform
