#pragma once
// The Linux mount table (/proc/<pid>/mountinfo) and the rules that turn it into drives. The
// parser reads any mountinfo text, so it is tested on samples; read_mount_table feeds it the
// running system's table.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volumes.h"

namespace qd::platform::linux_impl {

// One line of /proc/<pid>/mountinfo, escapes decoded.
struct MountEntry {
    int mount_id = 0;
    int parent_id = 0;
    unsigned major = 0, minor = 0;
    std::string root;         // the folder of the file system that is mounted here
    std::string mount_point;
    std::string fs_type;      // "ext4", "fuse.sshfs", ...
    std::string source;       // "/dev/sda1", "server:/export", ...
};

// Lines that do not have the mountinfo shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Undoes the kernel's octal escapes (\040 for a space, \011, \012, \134).
std::string unescape_mount_field(std::string_view field);

// Kernel and service file systems no one would call a drive (proc, sysfs, cgroup, ...).
bool is_pseudo_fs(std::string_view fs_type);
bool is_network_fs(std::string_view fs_type);

// The mounts to show, ordered by mount point: pseudo file systems and the system's own trees
// (/proc, /sys, /dev, /run outside /run/media) left out; a mount point mounted over keeps
// only its top mount; a (device, root) pair seen before (a bind mount) is left out, so btrfs
// subvolumes mounted apart all stay. The root file system is always kept.
std::vector<MountEntry> select_drive_mounts(std::vector<MountEntry> mounts);

// `removable` is the block device's removable flag, absent when the file system is not on a
// block device.
DriveKind classify_mount(std::string_view fs_type, bool is_root, std::optional<bool> removable);

// Names under /dev/disk/by-label escape unsafe bytes as \xHH.
std::string decode_label_name(std::string_view name);

// The mount table of this process (/proc/self/mountinfo); empty when it cannot be read.
std::vector<MountEntry> read_mount_table();

// The mount that holds `path` (the deepest mount point on the way to its real location),
// absent when the path cannot be resolved.
std::optional<MountEntry> mount_holding(std::string_view path, const std::vector<MountEntry>& mounts);

// The kind of one mount, reading the block device's removable flag where needed.
DriveKind mount_kind(const MountEntry& mount);

// The block devices listed under `sys_class_block` (/sys/class/block) whose node in `dev_dir`
// (/dev) is that block device, holds no mounted file system (by `mounts`), is used by no
// other device (no holders: LVM, RAID, device mapper), has a size, opens for reading for this
// user and starts with an NTFS boot sector. Labels are left empty.
std::vector<UnmountedVolume> find_unmounted_ntfs(const std::string& sys_class_block, const std::string& dev_dir,
                                                 const std::vector<MountEntry>& mounts);

}  // namespace qd::platform::linux_impl
