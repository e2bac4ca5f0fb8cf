// The drive grid's NTFS volumes that no one mounted: real block devices (loop devices over
// images made by mkntfs), found through sysfs, left out when mounted, unreadable to the user or
// not NTFS, and scanned from their file table by the device's path.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/linux/mountinfo.h"
#include "scan/tree.h"
#include "scan/walker.h"
#include "support/ntfs_image.h"

namespace qd {
namespace {

using platform::UnmountedVolume;
using platform::linux_impl::find_unmounted_ntfs;
using platform::linux_impl::MountEntry;

// A file attached to a free loop device, read-only; detached when dropped.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& file) {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) return;
        const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        ::close(control);
        if (n < 0) return;
        const std::string node = "/dev/loop" + std::to_string(n);
        fd_ = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        const int backing = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0 && backing >= 0 && ::ioctl(fd_, LOOP_SET_FD, backing) == 0) path_ = node;
        if (backing >= 0) ::close(backing);
    }
    ~LoopDevice() {
        if (!path_.empty()) ::ioctl(fd_, LOOP_CLR_FD, 0);
        if (fd_ >= 0) ::close(fd_);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    // Empty when no loop device could be attached.
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

const UnmountedVolume* listed(const std::vector<UnmountedVolume>& found, const std::string& device) {
    const auto it = std::find_if(found.begin(), found.end(), [&](const auto& v) { return v.device == device; });
    return it == found.end() ? nullptr : &*it;
}

std::vector<UnmountedVolume> find_now(const std::vector<MountEntry>& mounts) {
    return find_unmounted_ntfs("/sys/class/block", "/dev", mounts);
}

TEST(UnmountedNtfs, AnUnmountedVolumeIsListedAndScannedFromItsTable) {
    if (auto why = test::NtfsImage::unavailable()) GTEST_SKIP() << *why;
    test::NtfsImage ntfs(std::uint64_t{16} << 20);
    if (!ntfs.mount()) GTEST_SKIP() << "ntfs-3g could not mount the image (FUSE refused)";
    std::filesystem::create_directory(ntfs.at("docs"));
    std::ofstream(ntfs.at("docs/a.txt")) << "some text";
    ntfs.unmount();
    LoopDevice loop(ntfs.image());
    if (loop.path().empty()) GTEST_SKIP() << "no loop device could be attached here";

    // The sysfs size shows up once the kernel has set the device up.
    std::vector<UnmountedVolume> found;
    for (int i = 0; i < 100 && !listed(found, loop.path()); ++i) {
        found = find_now(platform::linux_impl::read_mount_table());
        if (!listed(found, loop.path())) ::usleep(20'000);
    }
    const UnmountedVolume* v = listed(found, loop.path());
    ASSERT_TRUE(v) << loop.path() << " is not listed";
    EXPECT_EQ(v->bytes, std::uint64_t{16} << 20);
    EXPECT_EQ(v->kind, platform::DriveKind::Fixed);

    // Mounted (the mount table names the device): it is a drive of its own, not listed here.
    MountEntry m;
    m.mount_point = "/mnt/windows";
    m.fs_type = "fuseblk";
    m.source = loop.path();
    EXPECT_FALSE(listed(find_now({m}), loop.path()));

    // A user who may not read the device is not offered it (asked before any thread starts).
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const bool as_nobody = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        const char answer = !as_nobody ? '?' : listed(find_now({}), loop.path()) ? 'y' : 'n';
        (void)!::write(pipe_fds[1], &answer, 1);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char answer = 0;
    ASSERT_EQ(::read(pipe_fds[0], &answer, 1), 1);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    if (answer != '?') {
        EXPECT_EQ(answer, 'n');
    }

    // Choosing it scans the device from its file table.
    scan::Progress progress;
    auto tree = scan::scan_folder(loop.path(), progress);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->root_path(), loop.path());
    EXPECT_EQ(tree->node(0).files, 1u);
    EXPECT_TRUE(tree->unreachable());
}

TEST(UnmountedNtfs, ADeviceWithoutAnNtfsBootSectorIsNotListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    char dir[] = "/tmp/qd-loop-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string file = std::string(dir) + "/zeros.img";
    {
        std::ofstream out(file, std::ios::binary);
        // An ext-like start, with "NTFS" a few bytes off where the signature goes.
        std::string sector(512, '\0');
        sector.replace(4, 8, "NTFS    ");
        out << sector;
    }
    std::filesystem::resize_file(file, std::uint64_t{4} << 20);
    {
        LoopDevice loop(file);
        if (loop.path().empty()) GTEST_SKIP() << "no loop device could be attached here";
        ::usleep(50'000);
        EXPECT_FALSE(listed(find_now({}), loop.path()));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qd
