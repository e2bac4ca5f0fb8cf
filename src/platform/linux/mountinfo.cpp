// Reading mountinfo text and choosing what counts as a drive; no system calls.

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <tuple>
#include <utility>

#include "platform/linux/mountinfo.h"

namespace qd::platform::linux_impl {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Gives -1 for anything that is not a hex digit, so decode_label_name can test both digits before
// it decodes either one.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Runs of spaces collapse, so no field is empty: "  a  b " gives {"a", "b"}. Only the space
// character separates fields; a tab stays inside its field.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        // find gives npos when no space follows, and min clamps that to the end of the line.
        const std::size_t end = std::min(line.find(' ', pos), line.size());
        out.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

template <class T>
bool parse_number(std::string_view s, T& out) {
    // The whole field must be a number: for "12x" from_chars stops before the end and the field is
    // refused. A value too large for T gives result_out_of_range and is refused too.
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// A match must end at a slash, so "/proc" covers "/proc" and "/proc/1" but not "/process".
bool under(std::string_view path, std::string_view top) {
    return path == top || (path.starts_with(top) && path.size() > top.size() && path[top.size()] == '/');
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a complete three-digit octal escape is decoded: "\040" gives (0<<6)|(4<<3)|0 = 32,
        // one byte. A backslash with fewer digits after it is copied unchanged.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        const std::size_t nl = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, nl);
        // Clamping to the size lets a last line without a newline be read and then empties the
        // text.
        text.remove_prefix(std::min(nl + 1, text.size()));

        // id parent major:minor root mount-point options [optional fields...] - type source super
        const std::vector<std::string_view> f = split_spaces(line);
        const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
        // A line is skipped unless it has at least six fields before a lone "-" and at least two
        // after it. Malformed lines are dropped without any error.
        if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
        MountEntry m;
        const std::size_t colon = f[2].find(':');
        if (colon == std::string_view::npos || !parse_number(f[0], m.mount_id) ||
            !parse_number(f[1], m.parent_id) || !parse_number(f[2].substr(0, colon), m.major) ||
            !parse_number(f[2].substr(colon + 1), m.minor))
            continue;
        m.root = unescape_mount_field(f[3]);
        m.mount_point = unescape_mount_field(f[4]);
        // The type and source are read relative to the dash, so any number of optional fields
        // between them is stepped over.
        m.fs_type = unescape_mount_field(dash[1]);
        m.source = unescape_mount_field(dash[2]);
        out.push_back(std::move(m));
    }
    return out;
}

bool is_pseudo_fs(std::string_view t) {
    static constexpr std::array kPseudo = {
        "proc",     "sysfs",    "cgroup",    "cgroup2",     "devpts",   "securityfs", "debugfs",
        "tracefs",  "bpf",      "configfs",  "fusectl",     "mqueue",   "hugetlbfs",  "autofs",
        "pstore",   "binfmt_misc", "efivarfs", "nsfs",      "devtmpfs", "rpc_pipefs", "selinuxfs",
        "squashfs", "fuse.snapfuse", "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs", "nfsd",
        "overlay",  "rootfs", "binder", "sockfs", "pipefs", "anon_inodefs",
        "cpuset",   "xenfs",    "apparmorfs", "smackfs"};
    // The match is exact and case-sensitive, so a type missing from the list counts as a real file
    // system.
    return std::find(kPseudo.begin(), kPseudo.end(), t) != kPseudo.end();
}

bool is_network_fs(std::string_view t) {
    static constexpr std::array kNetwork = {
        "nfs",    "nfs4",   "cifs",     "smb3",       "smbfs",       "fuse.sshfs", "sshfs",
        "9p",     "afs",    "ncpfs",    "ceph",       "fuse.ceph",   "glusterfs",  "fuse.glusterfs",
        "davfs",  "fuse.davfs2", "fuse.rclone", "fuse.s3fs", "lustre", "coda", "fuse.smbnetfs",
        "fuse.curlftpfs", "ocfs2", "gfs2", "orangefs", "beegfs", "gpfs", "virtiofs"};
    return std::find(kNetwork.begin(), kNetwork.end(), t) != kNetwork.end();
}

std::vector<MountEntry> select_drive_mounts(std::vector<MountEntry> mounts) {
    // A mount point mounted over shows only its top mount, which comes later in the table.
    std::vector<MountEntry> top;
    // An entry is dropped when any later entry has the same mount point. This compares every pair,
    // so its work grows with the square of the table's size.
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        bool hidden = false;
        for (std::size_t j = i + 1; j < mounts.size() && !hidden; ++j)
            hidden = mounts[j].mount_point == mounts[i].mount_point;
        if (!hidden) top.push_back(std::move(mounts[i]));
    }
    // The root first, so a bind mount of it never hides it.
    std::stable_partition(top.begin(), top.end(), [](const MountEntry& m) { return m.mount_point == "/"; });

    std::vector<MountEntry> out;
    // Entries are keyed on device numbers and root, so a second view of the same folder of the
    // same device is dropped and the first one in order is kept. Because the root was moved first,
    // a bind mount of it can never take its place.
    std::set<std::tuple<unsigned, unsigned, std::string>> seen;
    for (MountEntry& m : top) {
        const bool is_root = m.mount_point == "/";
        if (!is_root) {
            if (is_pseudo_fs(m.fs_type)) continue;
            const std::string_view mp = m.mount_point;
            if (under(mp, "/proc") || under(mp, "/sys") || under(mp, "/dev")) continue;
            // Under /run, only /run/media and the mounts below it are kept.
            if (under(mp, "/run") && !under(mp, "/run/media")) continue;
        }
        if (!seen.emplace(m.major, m.minor, m.root).second) continue;
        out.push_back(std::move(m));
    }
    // "/" is a prefix of every other mount point, so it always sorts first.
    std::sort(out.begin(), out.end(),
              [](const MountEntry& a, const MountEntry& b) { return a.mount_point < b.mount_point; });
    return out;
}

DriveKind classify_mount(std::string_view fs_type, bool is_root, std::optional<bool> removable) {
    // The checks run in order: a network type wins, then RAM and optical types. The removable flag
    // counts only after those.
    if (is_network_fs(fs_type)) return DriveKind::Network;
    if (fs_type == "tmpfs" || fs_type == "ramfs") return DriveKind::Ram;
    if (fs_type == "iso9660" || fs_type == "udf") return DriveKind::Optical;
    if (removable) return *removable ? DriveKind::Removable : DriveKind::Fixed;
    // With no removable information, the root counts as fixed and any other mount as other.
    return is_root ? DriveKind::Fixed : DriveKind::Other;
}

std::string decode_label_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // "\x20" gives 2*16+0 = 32. A backslash that is not followed by x and two hex digits is
        // copied as is.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex_value(name[i + 2]) >= 0 &&
            hex_value(name[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex_value(name[i + 2]) * 16 + hex_value(name[i + 3])));
            i += 3;
        } else {
            out.push_back(name[i]);
        }
    }
    return out;
}

}  // namespace qd::platform::linux_impl
