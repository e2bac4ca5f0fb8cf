// delete_node where POSIX file systems have their say: removal without following links, under
// few descriptors and without write permission, names that are not UTF-8, immutable files, GIO's
// trash in a child process, and mounts inside the deleted folder.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/linux/item_path_linux.h"
#include "platform/linux/mountinfo.h"
#include "platform/linux/trash_rules.h"
#include "platform/trash.h"
#include "platform/volumes.h"
#include "platform/words.h"
#include "support/child.h"
#include "support/item_fixture.h"

namespace qd::test {
namespace {

namespace fs = std::filesystem;

bool exists_nofollow(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// ---- remove_tree and probe_item on their own ----

TEST(RemoveTree, RemovesFilesFoldersAndLinksWithoutFollowingThem) {
    TempTree outside;
    outside.file("keep/precious", 7);
    TempTree t;
    t.file("f", 3).file("d/x", 1).file("d/e/y", 2).symlink("d/link", outside.path("keep")).symlink("d/e/dangling",
                                                                                                      "/nonexistent");
    ASSERT_TRUE(platform::remove_tree(t.path("f")).has_value());
    ASSERT_TRUE(platform::remove_tree(t.path("d")).has_value());
    EXPECT_FALSE(exists_nofollow(t.path("f")));
    EXPECT_FALSE(exists_nofollow(t.path("d")));
    EXPECT_TRUE(fs::exists(outside.path("keep/precious"))) << "a link's target must never be entered";

    // A link to a folder, named as the item itself, goes as a link.
    t.symlink("l", outside.path("keep"));
    ASSERT_TRUE(platform::remove_tree(t.path("l")).has_value());
    EXPECT_FALSE(exists_nofollow(t.path("l")));
    EXPECT_TRUE(fs::exists(outside.path("keep/precious")));

    auto missing = platform::remove_tree(t.path("nothing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
}

// Far fewer descriptors than levels: the removal must give folders' descriptors up on the way
// down and get them back on the way up, one open per level (climbing out of a chain costs what
// climbing in did, so the work grows with the depth, not with its square).
TEST(RemoveTree, DeepChainsKeepDescriptorsBoundedAndWorkLinear) {
    constexpr int kDepth = 3000;
    TempTree t(memory_tmp_base());
    t.chain("deep", kDepth, "n", 5);
    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit low = old;
    low.rlim_cur = 128;
    setrlimit(RLIMIT_NOFILE, &low);
    const std::uint64_t opens_before = platform::linux_impl::removal_folder_opens();
    auto r = platform::remove_tree(t.path("deep"));
    const std::uint64_t opens = platform::linux_impl::removal_folder_opens() - opens_before;
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(r.has_value()) << platform::error_text(r.error());
    EXPECT_FALSE(exists_nofollow(t.path("deep")));
    EXPECT_GE(opens, std::uint64_t{kDepth} + 1);
    EXPECT_LE(opens, 2 * (std::uint64_t{kDepth} + 1));
}

TEST(RemoveTree, EmptiesFoldersWithoutOwnerWritePermission) {
    TempTree t;
    t.file("ro/inner/a", 1).chmod("ro/inner", 0555).chmod("ro", 0555);
    ASSERT_TRUE(platform::remove_tree(t.path("ro")).has_value());
    EXPECT_FALSE(exists_nofollow(t.path("ro")));
}

TEST(ProbeItem, OnlyNotFoundMeansGone) {
    TempTree t;
    t.file("f", 1).symlink("dangling", "/nonexistent");
    EXPECT_EQ(platform::probe_item(t.path("f")).presence, platform::ItemPresence::Present);
    EXPECT_EQ(platform::probe_item(t.path("dangling")).presence, platform::ItemPresence::Present);
    EXPECT_EQ(platform::probe_item(t.path("nope")).presence, platform::ItemPresence::Gone);
    EXPECT_EQ(platform::probe_item(t.path("f/under-a-file")).presence, platform::ItemPresence::Gone);
    if (permissions_enforced()) {
        t.file("closed/x", 1).chmod("closed", 0);
        const platform::ItemProbe p = platform::probe_item(t.path("closed/x"));
        t.chmod("closed", 0755);
        EXPECT_EQ(p.presence, platform::ItemPresence::Unknown) << "a refused query is no proof of deletion";
        EXPECT_EQ(p.error.code, EACCES);
    }
}

// ---- the command through the real dispatcher ----

class DeleteCommand : public ItemFixture {};

TEST_F(DeleteCommand, NameThatIsNotUtf8GoesAndItsLookAlikeStays) {
    const std::string bad = std::string("caf") + char(0xE9);  // Latin-1 é
    tree.file(bad, 10).file("caf\xEF\xBF\xBD", 20);       // the U+FFFD form the tree shows for it
    scan();
    std::uint32_t bad_id = scan::kNoNode;
    {
        auto g = commands::lock_tree(*state.stored_scan);
        const auto& t = g.stored()->tree;
        for (auto c : t.children(0))
            if (t.node(c).size == 10) bad_id = c;
    }
    ASSERT_NE(bad_id, scan::kNoNode);
    auto r = call(table, "delete_node", item_args(1, bad_id, ",\"permanent\":true"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(exists_nofollow(tree.path(bad)));
    EXPECT_TRUE(exists_nofollow(tree.path("caf\xEF\xBF\xBD")));
    EXPECT_EQ(record(0)->size, 20u);
}

// An immutable file (chattr +i) cannot be removed even by root: the folder is emptied but for
// it, the answer names its error, and the tree shows the folder rescanned.
TEST_F(DeleteCommand, PartialDeleteAnswersTheFirstErrorAndRescansTheFolder) {
    tree.file("box/locked", 6).file("box/free1", 10).file("box/sub/free2", 20);
    const std::string locked = tree.path("box/locked");
    if (std::system(("chattr +i '" + locked + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system or user cannot set the immutable attribute";
    struct Unlock {
        std::string p;
        ~Unlock() { std::system(("chattr -i '" + p + "' 2>/dev/null").c_str()); }
    } unlock{locked};
    scan();
    const auto box = id_of("box");

    auto r = call(table, "delete_node", item_args(1, box, ",\"permanent\":true"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Could not delete " + tree.path("box") + ": Operation not permitted (os error 1)");
    EXPECT_NE(log_text().find("ERROR: delete permanently failed for " + tree.path("box") +
                              ": Operation not permitted (os error 1)"),
              std::string::npos);
    EXPECT_TRUE(exists_nofollow(locked));
    EXPECT_FALSE(exists_nofollow(tree.path("box/free1")));
    EXPECT_FALSE(exists_nofollow(tree.path("box/sub")));
    EXPECT_EQ(child_names(box), std::vector<std::string>{"locked"});
    EXPECT_EQ(record(box)->size, 6u);
    EXPECT_EQ(record(box)->dirs, 0u);
    EXPECT_EQ(record(0)->size, 6u);
    EXPECT_FALSE(state.busy->load());

    // A locked file itself: still there, so not "deleted", and the tree keeps it.
    r = call(table, "delete_node", item_args(1, id_of("box/locked"), ",\"permanent\":true"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(record(0)->size, 6u);
}

// ---- GIO's trash, in a fresh process whose data folder is a temporary one ----

int trash_job(const std::vector<std::string>& args) {
    // args: data home, file to trash, file on tmpfs
    setenv("XDG_DATA_HOME", args[0].c_str(), 1);
    platform::Trash& trash = platform::desktop_trash();
    std::printf("bin=%d\n", trash.has_recycle_bin(args[1]) ? 1 : 0);
    std::printf("ram_bin=%d\n", trash.has_recycle_bin(args[2]) ? 1 : 0);
    const std::string folder(platform::path::parent(args[1]));
    const std::string_view name = platform::path::last_component(args[1]);
    auto item = platform::open_scanned_item(folder, platform::path_identity(folder), std::span(&name, 1),
                                            platform::EntryKind::File);
    if (!item) return 3;
    auto r = trash.recycle_item(*item, 0);
    std::printf("trashed=%d\n", r.has_value() ? 1 : 0);
    if (!r) std::printf("error=%s\n", r.error().message.c_str());
    return 0;
}
QD_CHILD_JOB("trash", trash_job);

TEST(GioTrash, MovesAnItemIntoTheUsersTrashFolder) {
    TempTree t;
    t.file("victim", 9).dir("data");
    const std::string shm = "/dev/shm/qd-trash-test-" + std::to_string(getpid());
    { std::ofstream(shm) << "x"; }
    ChildResult c = run_child_job("trash", {t.path("data"), t.path("victim"), shm});
    std::remove(shm.c_str());
    ASSERT_EQ(c.exit_code, 0) << c.output;
    EXPECT_EQ(c.get("bin"), "1") << c.output;
    EXPECT_EQ(c.get("ram_bin"), "0") << "a RAM volume has no recycle bin";
    EXPECT_EQ(c.get("trashed"), "1") << c.output;
    EXPECT_FALSE(exists_nofollow(t.path("victim")));
    EXPECT_TRUE(exists_nofollow(t.path("data/Trash/files/victim")));
    EXPECT_TRUE(exists_nofollow(t.path("data/Trash/info/victim.trashinfo")));
}

// With the user's trash on another device, an item on a mount GIO counts as the system's own
// (the root file system here) has no recycle bin, so the page offers a permanent delete.
TEST(GioTrash, SystemInternalMountAwayFromTheTrashHasNoBin) {
    const auto mounts = platform::linux_impl::read_mount_table();
    TempTree t;
    t.file("victim", 1);
    auto holder = platform::linux_impl::mount_holding(t.path("victim"), mounts);
    ASSERT_TRUE(holder.has_value());
    if (holder->mount_point != "/" || platform::linux_impl::mount_kind(*holder) != platform::DriveKind::Fixed)
        GTEST_SKIP() << "the temporary folder is not on the root file system here";
    const std::string data = "/dev/shm/qd-trash-data-" + std::to_string(getpid());
    std::filesystem::create_directories(data);
    ChildResult c = run_child_job("trash", {data, t.path("victim"), t.path("victim")});
    std::filesystem::remove_all(data);
    ASSERT_EQ(c.exit_code, 0) << c.output;
    EXPECT_EQ(c.get("bin"), "0") << c.output;
    EXPECT_EQ(c.get("trashed"), "0") << "GIO refuses as well: " << c.output;
    EXPECT_TRUE(exists_nofollow(t.path("victim")));
}

// ---- A folder holding a mounted file system, in a mount namespace of the child's own ----

// args: folder to scan, log folder. Mounts a tmpfs at <folder>/box/inner/mnt, scans the folder,
// then asks for box to go to the trash and to go for good.
int delete_over_mount(const std::vector<std::string>& args) {
    setenv("XDG_STATE_HOME", args[1].c_str(), 1);
    const std::string root = args[0], mnt = args[0] + "/box/inner/mnt";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("qd-test", mnt.c_str(), "tmpfs", 0, nullptr) != 0) {
        std::printf("skip=cannot mount in a namespace of its own: %s\n", std::strerror(errno));
        return 0;
    }
    { std::ofstream(mnt + "/on-the-mount") << "x"; }
    scan::Progress p;
    auto scanned = scan::scan_folder(root, p);
    if (!scanned) return 3;
    commands::AppState state;
    scan::NodeId box = scan::kNoNode;
    for (scan::NodeId c : scanned->children(0))
        if (scanned->name(c) == "box") box = c;
    {
        auto g = commands::lock_tree(*state.stored_scan);
        g.stored() = commands::StoredScan{std::move(*scanned), 1};
    }
    platform::fake::FakeTrash trash;
    commands::ShellServices sv;
    sv.trash = &trash;
    auto r = commands::delete_node(state, sv, 1, box, commands::Delete::ToRecycleBin);
    std::printf("trash=%s\n", r ? "deleted" : r.error().text().c_str());
    std::printf("recycled=%zu\n", trash.recycled().size());
    r = commands::delete_node(state, sv, 1, box, commands::Delete::Permanent);
    std::printf("permanent=%s\n", r ? "deleted" : r.error().text().c_str());
    std::printf("mount_kept=%d\n", exists_nofollow(mnt + "/on-the-mount") ? 1 : 0);
    umount(mnt.c_str());
    return 0;
}
QD_CHILD_JOB("delete_over_mount", delete_over_mount);

TEST(DeleteOverMount, TrashRefusesAndPermanentStopsAtTheMount) {
    TempTree t, logs;
    t.file("box/inner/mnt/.keep", 0).file("box/x", 3);
    t.remove("box/inner/mnt/.keep");
    ChildResult c = run_child_job("delete_over_mount", {t.root(), logs.root()});
    ASSERT_EQ(c.exit_code, 0) << c.output;
    if (c.has("skip")) GTEST_SKIP() << c.get("skip");
    EXPECT_EQ(c.get("trash"), t.path("box") + " holds a mounted file system (" + t.path("box/inner/mnt") +
                                  ") and cannot be moved to the Trash.")
        << c.output;
    EXPECT_EQ(c.get("recycled"), "0");
    EXPECT_EQ(c.get("permanent"), "Could not delete " + t.path("box") + ": Device or resource busy (os error 16)");
    EXPECT_EQ(c.get("mount_kept"), "1");
    EXPECT_FALSE(exists_nofollow(t.path("box/x"))) << "everything but the mount went";
}

TEST(TrashDecision, FixedVolumeOnTheTrashDeviceOrAUserMount) {
    EXPECT_TRUE(platform::linux_impl::trash_allowed({.fixed_volume = true, .on_home_trash_device = true, .system_internal_mount = true}));
    EXPECT_TRUE(platform::linux_impl::trash_allowed({.fixed_volume = true, .on_home_trash_device = false, .system_internal_mount = false}));
    EXPECT_FALSE(platform::linux_impl::trash_allowed({.fixed_volume = true, .on_home_trash_device = false, .system_internal_mount = true}));
    EXPECT_FALSE(platform::linux_impl::trash_allowed({.fixed_volume = false, .on_home_trash_device = true, .system_internal_mount = false}));
}

}  // namespace
}  // namespace qd::test
