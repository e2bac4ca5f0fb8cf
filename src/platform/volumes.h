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

}  // namespace qd::platform
