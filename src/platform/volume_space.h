#pragma once
// The space of the volume a scanned folder is the root of, and the items at such a root that
// the system itself keeps there (a hibernation or swap file), with what a user can do about
// them. Blocking (a space query can stall on a dead network share): call from a worker thread.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::platform {

struct VolumeSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;      // what the user may still fill
    std::uint64_t used = 0;      // total less all free space
    std::uint64_t reserved = 0;  // free, but kept for the system alone: neither in free nor in used
};

// The volume's space when `path` is the root of a volume (a mount point here, a drive root on
// Windows); nothing for any other folder or when the query fails.
std::optional<VolumeSpace> volume_root_space(std::string_view path);

// An item at a volume's root that the system keeps, by name, and the one line that says what
// it is and how it goes away.
struct SystemItem {
    std::string name;
    std::string note;
};
// Those of the volume whose root `root` is.
std::vector<SystemItem> system_items_at(std::string_view root);

// The swap files of a /proc/swaps listing (their paths, octal escapes decoded), for any stream.
std::vector<std::string> parse_swap_files(std::istream& in);

}  // namespace qd::platform
