// The Linux mount table: the mountinfo parser and the choice of drives on sample tables.

#include <gtest/gtest.h>

#include "platform/linux/mountinfo.h"

namespace qd::platform::linux_impl {
namespace {

// Twenty lines, one of them malformed, so nineteen entries parse. The table holds pseudo file
// systems, a btrfs subvolume mounted twice (31 and 33), a second mount of the root's device 8:2
// (42), an over-mount of /mnt/over (41 on top of 40), and octal escapes: \040 space, \011 tab,
// \134 backslash.
const char* kSample =
    "22 28 0:21 / /proc rw,relatime shared:5 - proc proc rw\n"
    "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
    "24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,size=123k\n"
    "28 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "30 28 8:1 / /boot/efi rw,relatime shared:2 - vfat /dev/sda1 rw\n"
    "31 28 0:40 /@home /home rw,relatime shared:3 - btrfs /dev/nvme0n1p2 rw,subvol=/@home\n"
    "32 28 0:40 /@data /srv/data rw,relatime - btrfs /dev/nvme0n1p2 rw,subvol=/@data\n"
    "33 28 0:40 /@home /mnt/home-again rw,relatime - btrfs /dev/nvme0n1p2 rw,subvol=/@home\n"
    "34 28 0:45 / /run/media/u/My\\040Stick rw,nosuid shared:9 - vfat /dev/sdb1 rw\n"
    "35 28 0:46 / /run/user/1000 rw,nosuid - tmpfs tmpfs rw\n"
    "36 28 0:47 / /mnt/nas rw - nfs4 nas:/export rw\n"
    "37 28 0:48 / /tmp rw - tmpfs tmpfs rw\n"
    "38 28 7:3 / /snap/core/1 ro - squashfs /dev/loop3 ro\n"
    "39 28 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
    "40 28 0:49 / /mnt/over rw - ext4 /dev/sdc1 rw\n"
    "41 40 0:50 / /mnt/over rw - xfs /dev/sdd1 rw\n"
    "42 28 8:2 / /mnt/root-bind rw - ext4 /dev/sda2 rw\n"
    "43 28 0:51 / /cgroup rw - cgroup2 cgroup2 rw\n"
    "not a mountinfo line\n"
    "44 28 0:52 / /mnt/with\\011tab\\134slash rw - fuse.sshfs u@h:/ rw\n";

// Index 3 is the root line, and index 18 is the last line, because the malformed line before it is
// dropped and the indexes close up.
TEST(MountInfo, ParsesFieldsAndEscapes) {
    const auto all = parse_mountinfo(kSample);
    ASSERT_EQ(all.size(), 19u) << "the malformed line is skipped";
    EXPECT_EQ(all[3].mount_id, 28);
    EXPECT_EQ(all[3].parent_id, 1);
    EXPECT_EQ(all[3].major, 8u);
    EXPECT_EQ(all[3].minor, 2u);
    EXPECT_EQ(all[3].mount_point, "/");
    EXPECT_EQ(all[3].fs_type, "ext4");
    EXPECT_EQ(all[3].source, "/dev/sda2");
    EXPECT_EQ(all[0].fs_type, "proc") << "optional fields before the separator";
    EXPECT_EQ(all[5].root, "/@home");
    EXPECT_EQ(all[8].mount_point, "/run/media/u/My Stick");
    EXPECT_EQ(all[18].mount_point, "/mnt/with\ttab\\slash");
    // A backslash with no three octal digits after it is kept as written: the trailing one here,
    // and "\04" below with only two digits.
    EXPECT_EQ(unescape_mount_field("a\\040b\\"), "a b\\");
    EXPECT_EQ(unescape_mount_field("\\04"), "\\04");
}

TEST(MountInfo, ChoosesTheMountsAUserCallsDrives) {
    // The expected list is in byte order of mount point. /proc, /sys, /dev, /cgroup, /snap/core/1,
    // /run/user/1000, /mnt/home-again and /mnt/root-bind are left out, while /tmp stays although
    // it is tmpfs.
    const auto chosen = select_drive_mounts(parse_mountinfo(kSample));
    std::vector<std::string> points;
    for (const auto& m : chosen) points.push_back(m.mount_point);
    EXPECT_EQ(points, (std::vector<std::string>{"/", "/boot/efi", "/home", "/media/cd", "/mnt/nas", "/mnt/over",
                                                "/mnt/with\ttab\\slash", "/run/media/u/My Stick", "/srv/data",
                                                "/tmp"}));
    // The top mount of /mnt/over is the xfs one.
    for (const auto& m : chosen)
        if (m.mount_point == "/mnt/over") {
            EXPECT_EQ(m.fs_type, "xfs");
        }

    // The root stays whatever its type, even when a bind of it comes first.
    const auto odd = select_drive_mounts(parse_mountinfo(
        "5 1 0:30 / /mnt/b rw - overlay overlay rw\n"
        "6 1 0:30 / / rw - overlay overlay rw\n"));
    // /mnt/b shares device 0:30 with the root and is listed first, yet it is the entry that is
    // dropped.
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].mount_point, "/");
}

// Kind comes from the type first: iso9660 and udf are Optical whatever the removable flag, network
// types are Network with no flag, and an unknown fuse type is Other. An overlay is Fixed when it
// is the root.
TEST(MountInfo, KindsByFileSystemAndDevice) {
    struct Case {
        const char* type;
        bool root;
        std::optional<bool> removable;
        DriveKind want;
    };
    const std::vector<Case> cases = {
        {"ext4", false, false, DriveKind::Fixed},   {"vfat", false, true, DriveKind::Removable},
        {"nfs4", false, std::nullopt, DriveKind::Network}, {"cifs", false, std::nullopt, DriveKind::Network},
        {"fuse.sshfs", false, std::nullopt, DriveKind::Network}, {"9p", false, std::nullopt, DriveKind::Network},
        {"tmpfs", false, std::nullopt, DriveKind::Ram}, {"ramfs", false, std::nullopt, DriveKind::Ram},
        {"iso9660", false, true, DriveKind::Optical}, {"udf", false, false, DriveKind::Optical},
        {"overlay", true, std::nullopt, DriveKind::Fixed}, {"fuse.foo", false, std::nullopt, DriveKind::Other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_mount(c.type, c.root, c.removable), c.want) << c.type;
    EXPECT_EQ(drive_kind_name(DriveKind::Removable), "removable");
    EXPECT_EQ(drive_kind_name(DriveKind::Other), "other");
}

// "\x" takes exactly two hex digits: "\x2f" gives '/' and "\x5c" a backslash. Bad digits ("\xZZ")
// or a short escape ("\x4") stay verbatim.
TEST(MountInfo, LabelNamesDecodeHexEscapes) {
    EXPECT_EQ(decode_label_name("My\\x20Disk"), "My Disk");
    EXPECT_EQ(decode_label_name("a\\x2fb\\x5c"), "a/b\\");
    EXPECT_EQ(decode_label_name("\\xZZ\\x4"), "\\xZZ\\x4");
}

}  // namespace
}  // namespace qd::platform::linux_impl
