// The drive list from the running system: /proc/self/mountinfo, the block devices' removable
// flags in sysfs, labels from /dev/disk/by-label and space from statvfs.

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "platform/path.h"
#include "platform/linux/mountinfo.h"
#include "platform/volumes.h"

namespace qd::platform {

using namespace linux_impl;

namespace {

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
    if (m.major != 0) {
        struct stat st;
        const std::string sys = "/sys/dev/block/" + std::to_string(m.major) + ":" + std::to_string(m.minor);
        if (stat(sys.c_str(), &st) == 0) return makedev(m.major, m.minor);
    }
    if (m.source.starts_with("/dev/")) {
        struct stat st;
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
    const std::string flag = read_file(sys + (partition ? "/../removable" : "/removable"));
    if (flag.empty()) return false;
    return flag[0] == '1';
}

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

std::optional<MountEntry> linux_impl::mount_holding(std::string_view path, const std::vector<MountEntry>& mounts) {
    // The item itself is not followed (a link lives where the link is), its folder is.
    const std::string parent(path::parent(path));
    if (parent.empty()) return std::nullopt;
    char buf[PATH_MAX];
    if (!realpath(parent.c_str(), buf)) return std::nullopt;
    std::string real = buf;
    const std::string_view name = path::last_component(path);
    if (!name.empty() && name != "." && name != "..") path::append(real, name);

    const MountEntry* best = nullptr;
    for (const MountEntry& m : mounts) {
        const std::string& mp = m.mount_point;
        const bool holds = mp == "/" || real == mp || (real.starts_with(mp) && real[mp.size()] == '/');
        // Later entries are mounted on top of earlier ones at the same place.
        if (holds && (!best || mp.size() >= best->mount_point.size())) best = &m;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace qd::platform
