// The space no folder holds, for a scan of a volume's root: free and unknown against the
// volume's own figures, and nothing for any other folder.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commands/json_writer.h"
#include "commands/scan_commands.h"
#include "platform/volume_space.h"
#include "support/child.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

TEST(VolumeSpace, SwapFilesAreReadFromTheKernelsList) {
    std::istringstream swaps(
        "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
        "/dev/dm-1                               partition\t8388604\t\t0\t\t-2\n"
        "/swapfile                               file\t\t2097148\t\t0\t\t-3\n"
        "/srv/my\\040swap                         file\t\t1024\t\t0\t\t-4\n");
    // Only rows of type file are kept, so /dev/dm-1 is dropped, and the header is skipped. The
    // \040 escape in a path becomes a space.
    EXPECT_EQ(platform::parse_swap_files(swaps), (std::vector<std::string>{"/swapfile", "/srv/my swap"}));
}

// A memory file system mounted in a mount namespace of this child alone, filled, then scanned.
int space_of_a_mounted_volume(const std::vector<std::string>& args) {
    const std::string vol = args.at(0) + "/vol";
    // A new mount namespace whose mounts are made private keeps the tmpfs invisible outside this
    // child. Any failed step prints a skip with errno's text.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=8m") != 0) {
        std::printf("skip=no private mount of a memory file system (%s)\n", std::strerror(errno));
        return 0;
    }
    ::mkdir((vol + "/sub").c_str(), 0755);
    // 300000 bytes, so the scanned allocation must exceed 300000.
    std::ofstream(vol + "/sub/data.bin") << std::string(300000, 'x');
    std::ofstream(vol + "/small") << "abc";
    const scan::ScanTree tree = test::scan_tree(vol);
    struct statvfs sv;
    ::statvfs(vol.c_str(), &sv);
    scan::ChildPage page = tree.children_page(0);
    // Each page gets add_volume_space: the volume's root with the root's allocation, sub inside
    // the volume, and the temp folder outside it with 0. Only the first is a volume's root.
    commands::add_volume_space(page, vol, tree.node(0).allocated);
    scan::ChildPage inner = tree.children_page(*test::find(tree, "sub"));
    commands::add_volume_space(inner, vol + "/sub", tree.node(*test::find(tree, "sub")).allocated);
    scan::ChildPage outer;
    commands::add_volume_space(outer, args.at(0), 0);
    // statvfs counts blocks in units of f_frsize. The expected free space is f_bavail times that
    // unit, and taken is (f_blocks − f_bavail) times it.
    const std::uint64_t unit = sv.f_frsize;
    std::printf("has_space=%d\nfree=%llu\nunknown=%llu\nreserved=%llu\nexpect_free=%llu\ntaken=%llu\nscanned=%llu\n"
                "inner=%d\nouter=%d\njson=%s\n",
                page.space.has_value(), static_cast<unsigned long long>(page.space ? page.space->free : 0),
                static_cast<unsigned long long>(page.space ? page.space->unknown : 0),
                static_cast<unsigned long long>(page.space ? page.space->reserved : 0),
                static_cast<unsigned long long>(sv.f_bavail * unit),
                static_cast<unsigned long long>((sv.f_blocks - sv.f_bavail) * unit),
                static_cast<unsigned long long>(tree.node(0).allocated), inner.space.has_value(),
                outer.space.has_value(), commands::child_page_json(page).c_str());
    ::umount(vol.c_str());
    return 0;
}
QD_CHILD_JOB("space_of_a_mounted_volume", space_of_a_mounted_volume);

TEST(VolumeSpace, AVolumesRootShowsItsFreeAndUnknownSpaceAfterItsChildren) {
    test::TempTree t;
    t.dir("vol");
    const test::ChildResult r = test::run_child_job("space_of_a_mounted_volume", {t.root()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (r.has("skip")) GTEST_SKIP() << r.get("skip");
    ASSERT_EQ(r.get("has_space"), "1") << r.output;
    EXPECT_EQ(r.get("free"), r.get("expect_free"));
    const std::uint64_t taken = std::stoull(r.get("taken")), scanned = std::stoull(r.get("scanned"));
    EXPECT_GT(scanned, 300000u);
    // Unknown is the volume's taken space less what the scan found, floored at 0. For example,
    // 400000 taken and 303000 scanned gives 97000, while 290000 taken gives 0.
    EXPECT_EQ(std::stoull(r.get("unknown")), taken > scanned ? taken - scanned : 0);
    EXPECT_EQ(r.get("reserved"), "0");  // a memory file system keeps nothing back
    // Folders that are no volume's root have neither row.
    EXPECT_EQ(r.get("inner"), "0");
    EXPECT_EQ(r.get("outer"), "0");
    const std::string json = r.get("json");
    // After the specified members, and no item of the tree stands for them.
    EXPECT_NE(json.find(",\"moreAllocated\":0,\"spaceRows\":[{\"kind\":\"free\",\"name\":\"Free space\",\"size\":" +
                        r.get("free") + "},{\"kind\":\"unknown\",\"name\":\"Unknown\",\"size\":" + r.get("unknown")),
              std::string::npos)
        << json;
    // No entry in the page's items carries the "Free space" name, so the space rows are not tree
    // items.
    EXPECT_EQ(json.find("\"name\":\"Free space\",\"isDir\""), std::string::npos);
}

}  // namespace
}  // namespace qd
