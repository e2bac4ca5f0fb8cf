/*
 * Reports byte figures for a path only when it is the root of a mount, and lists the swap files
 * that sit directly in a given folder. is_mount_root decides the first; volume_root_space then
 * turns statvfs block counts into bytes. system_items_at reads the active swap files from
 * /proc/swaps.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>

#include "platform/path.h"
#include "platform/volume_space.h"

namespace qd::platform {

namespace {

bool is_mount_root(const char* path) {
    struct statx sx;
    if (statx(AT_FDCWD, path, AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0 || !S_ISDIR(sx.stx_mode)) return false;
    // When the kernel fills in the mount-root attribute, its answer is final and the device
    // comparison below is skipped.
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // Without the attribute: the root of the tree, or a folder whose parent is on another device.
    if (std::string_view(path) == "/") return true;
    struct stat self, up;
    const std::string parent = std::string(path) + "/..";
    return ::stat(path, &self) == 0 && ::stat(parent.c_str(), &up) == 0 && self.st_dev != up.st_dev;
}

}  // namespace

std::optional<VolumeSpace> volume_root_space(std::string_view path) {
    const std::string p(path);
    if (!is_mount_root(p.c_str())) return std::nullopt;
    struct statvfs sv;
    if (statvfs(p.c_str(), &sv) != 0) return std::nullopt;
    // f_blocks and its siblings count fragments of f_frsize bytes; a zero fragment size falls back
    // to the block size.
    const std::uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    VolumeSpace s;
    s.total = static_cast<std::uint64_t>(sv.f_blocks) * unit;
    s.free = static_cast<std::uint64_t>(sv.f_bavail) * unit;
    // The min calls keep a count that reports more free than total from wrapping around. Example:
    // blocks 1000, bfree 300, bavail 250 give used 700, reserved 50 and free 250 units.
    s.used = static_cast<std::uint64_t>(sv.f_blocks - std::min(sv.f_blocks, sv.f_bfree)) * unit;
    s.reserved = static_cast<std::uint64_t>(sv.f_bfree - std::min(sv.f_bfree, sv.f_bavail)) * unit;
    return s;
}

std::vector<SystemItem> system_items_at(std::string_view root) {
    std::vector<SystemItem> out;
    std::ifstream swaps("/proc/swaps");
    if (!swaps) return out;
    for (const std::string& file : parse_swap_files(swaps)) {
        // Only swap files directly inside root are listed, not ones in its subfolders.
        if (path::parent(file) != root) continue;
        out.push_back({std::string(path::last_component(file)),
                       "Swap file: turn it off (swapoff) and take it out of /etc/fstab to remove it"});
    }
    return out;
}

}  // namespace qd::platform
