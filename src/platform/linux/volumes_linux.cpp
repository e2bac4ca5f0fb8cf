// The drive list from the running system: /proc/self/mountinfo, the block devices' removable
// flags in sysfs, labels from /dev/disk/by-label and space from statvfs.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "platform/path.h"
#include "platform/linux/mountinfo.h"
#include "platform/volumes.h"

namespace qd::platform {

using namespace linux_impl;

namespace {

// An empty string stands for both a missing file and an empty one; callers treat it as "no value".
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The block device a mount sits on, if any. btrfs and some others report an anonymous device
// number in the table; their source names the real device.
std::optional<dev_t> block_device(const MountEntry& m) {
    // The sysfs entry exists only for a real block device, so an anonymous number falls through to
    // the source check.
    if (m.major != 0) {
        struct stat st;
        const std::string sys = "/sys/dev/block/" + std::to_string(m.major) + ":" + std::to_string(m.minor);
        if (stat(sys.c_str(), &st) == 0) return makedev(m.major, m.minor);
    }
    if (m.source.starts_with("/dev/")) {
        struct stat st;
        // st_rdev of the device node, not st_dev, is the number of the device the node names.
        if (stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return st.st_rdev;
    }
    return std::nullopt;
}

std::optional<bool> removable_flag(dev_t dev) {
    const std::string sys =
        "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    struct stat st;
    // A partition carries no flag of its own; its disk is the folder above it in sysfs.
    const bool partition = stat((sys + "/partition").c_str(), &st) == 0;
    // The flag file holds "0" or "1"; a missing or unreadable one counts as not removable rather
    // than unknown.
    const std::string flag = read_file(sys + (partition ? "/../removable" : "/removable"));
    if (flag.empty()) return false;
    return flag[0] == '1';
}

// stat follows each by-label link to its device node, so the map is keyed by device number; on a
// duplicate number emplace keeps the first entry.
std::map<dev_t, std::string> labels_by_device() {
    std::map<dev_t, std::string> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/dev/disk/by-label"), closedir);
    if (!dir) return out;
    while (const dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (stat(("/dev/disk/by-label/" + name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        out.emplace(st.st_rdev, decode_label_name(name));
    }
    return out;
}

}  // namespace

std::vector<MountEntry> linux_impl::read_mount_table() { return parse_mountinfo(read_file("/proc/self/mountinfo")); }

// Network file systems get no block lookup; removable stays empty when no block device is found,
// and classify_mount decides from the rest.
DriveKind linux_impl::mount_kind(const MountEntry& m) {
    std::optional<bool> removable;
    if (!is_network_fs(m.fs_type))
        if (const auto dev = block_device(m)) removable = removable_flag(*dev);
    return classify_mount(m.fs_type, m.mount_point == "/", removable);
}

std::vector<Volume> list_volumes() {
    const std::vector<MountEntry> mounts = select_drive_mounts(read_mount_table());
    const std::map<dev_t, std::string> labels = labels_by_device();
    std::vector<Volume> out;
    out.reserve(mounts.size());
    for (const MountEntry& m : mounts) {
        Volume v;
        v.root = m.mount_point;
        // total and free keep their defaults when statvfs fails, and no label is looked up then.
        v.kind = mount_kind(m);
        struct statvfs sv;
        if (statvfs(m.mount_point.c_str(), &sv) == 0) {
            v.total = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
            v.free = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
            if (v.kind != DriveKind::Network)
                if (const auto dev = block_device(m))
                    if (auto it = labels.find(*dev); it != labels.end()) v.label = it->second;
        }
        out.push_back(std::move(v));
    }
    return out;
}

// Lists block devices under sys_class_block whose node in dev_dir holds an NTFS boot sector and
// that no mount, holder or empty medium claims.
std::vector<UnmountedVolume> linux_impl::find_unmounted_ntfs(const std::string& sys_class_block,
                                                             const std::string& dev_dir,
                                                             const std::vector<MountEntry>& mounts) {
    std::set<dev_t> mounted;
    for (const MountEntry& m : mounts)
        if (const auto dev = block_device(m)) mounted.insert(*dev);
    std::vector<UnmountedVolume> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(sys_class_block.c_str()), closedir);
    if (!dir) return out;
    while (const dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        const std::string sys = sys_class_block + "/" + name;
        unsigned maj = 0, min = 0;
        // The dev file reads like "8:1"; an entry without it is skipped.
        if (std::sscanf(read_file(sys + "/dev").c_str(), "%u:%u", &maj, &min) != 2) continue;
        const dev_t dev = makedev(maj, min);
        if (mounted.contains(dev)) continue;
        const std::uint64_t sectors = std::strtoull(read_file(sys + "/size").c_str(), nullptr, 10);
        if (sectors == 0) continue;  // no medium, or an unused loop device
        // A device others are built on (a RAID member, an LVM volume's disk) is theirs.
        if (std::unique_ptr<DIR, int (*)(DIR*)> holders(opendir((sys + "/holders").c_str()), closedir); holders) {
            bool held = false;
            while (const dirent* h = readdir(holders.get()))
                if (h->d_name[0] != '.') held = true;
            if (held) continue;
        }
        const std::string node = dev_dir + "/" + name;
        struct stat st;
        // The node must name this very device, so a stale node or one for another device is never
        // read.
        if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != dev) continue;
        // Read-only, and without waiting on a drive that has no medium.
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        char sector[512];
        const ssize_t got = ::pread(fd, sector, sizeof sector, 0);
        ::close(fd);
        // An NTFS boot sector carries "NTFS" padded with four spaces at bytes 3 to 10; a short
        // read counts as no match.
        if (got != static_cast<ssize_t>(sizeof sector) || std::memcmp(sector + 3, "NTFS    ", 8) != 0) continue;
        UnmountedVolume v;
        v.device = node;
        // Example: a size of 2048 gives 2048 × 512 = 1048576 bytes.
        v.bytes = sectors * 512;  // sysfs counts 512-byte units whatever the sector size
        v.kind = removable_flag(dev).value_or(false) ? DriveKind::Removable : DriveKind::Fixed;
        out.push_back(std::move(v));
    }
    // Sorting by node path gives the same order whatever order readdir returned.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
    return out;
}

std::vector<UnmountedVolume> list_unmounted_ntfs() {
    std::vector<UnmountedVolume> out = find_unmounted_ntfs("/sys/class/block", "/dev", read_mount_table());
    // The label scan is skipped when no volume was found.
    if (out.empty()) return out;
    const std::map<dev_t, std::string> labels = labels_by_device();
    for (UnmountedVolume& v : out) {
        struct stat st;
        if (stat(v.device.c_str(), &st) == 0)
            if (auto it = labels.find(st.st_rdev); it != labels.end()) v.label = it->second;
    }
    return out;
}

// Picks the mount whose mount point is the longest prefix of the item's real path. Example: with
// mounts "/" and "/home", "/home/u/x" resolves to the "/home" entry.
std::optional<MountEntry> linux_impl::mount_holding(std::string_view path, const std::vector<MountEntry>& mounts) {
    // The item itself is not followed (a link lives where the link is), its folder is.
    const std::string parent(path::parent(path));
    // A path with no parent folder cannot be resolved and gives no mount.
    if (parent.empty()) return std::nullopt;
    char buf[PATH_MAX];
    if (!realpath(parent.c_str(), buf)) return std::nullopt;
    std::string real = buf;
    const std::string_view name = path::last_component(path);
    // "." and ".." are not appended, since realpath has already resolved the parent.
    if (!name.empty() && name != "." && name != "..") path::append(real, name);

    const MountEntry* best = nullptr;
    for (const MountEntry& m : mounts) {
        const std::string& mp = m.mount_point;
        // The '/' test keeps "/home2" from counting as held by "/home".
        const bool holds = mp == "/" || real == mp || (real.starts_with(mp) && real[mp.size()] == '/');
        // Later entries are mounted on top of earlier ones at the same place.
        if (holds && (!best || mp.size() >= best->mount_point.size())) best = &m;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace qd::platform
