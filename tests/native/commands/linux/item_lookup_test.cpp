// Reaching a scanned item as the tree shows it: folders swapped for links, a scanned folder
// swapped for a link, items replaced by something of another kind. Every action must refuse and
// touch nothing; work already under way stays on the item that was reached.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "commands/item_lookup.h"
#include "commands/scan_commands.h"
#include "platform/fs.h"
#include "platform/linux/item_path_linux.h"
#include "platform/words.h"
#include "support/item_fixture.h"

namespace qd::test {
namespace {

namespace sfs = std::filesystem;

// Every entry below `root` without following links: "path/" for a folder, "path size" for a
// file, "path -> target" for a link.
std::string disk_snapshot(const std::string& root) {
    std::vector<std::string> lines;
    for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
        const sfs::file_status st = it->symlink_status();
        std::string line = it->path().string().substr(root.size());
        if (sfs::is_symlink(st))
            line += " -> " + sfs::read_symlink(it->path()).string();
        else if (sfs::is_directory(st))
            line += "/";
        else
            line += " " + std::to_string(sfs::file_size(it->path()));
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

std::vector<std::string_view> split_names(std::string_view rel) {
    std::vector<std::string_view> out;
    while (!rel.empty()) {
        const std::size_t slash = std::min(rel.find('/'), rel.size());
        out.push_back(rel.substr(0, slash));
        rel.remove_prefix(std::min(slash + 1, rel.size()));
    }
    return out;
}

// Resolution by openat2 (false) or one folder at a time, as without it (true).
class ResolutionModes : public ::testing::WithParamInterface<bool> {
protected:
    struct Mode {
        explicit Mode(bool component_walk) { platform::linux_impl::force_component_walk(component_walk); }
        ~Mode() { platform::linux_impl::force_component_walk(false); }
    };
};

std::string mode_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "component_walk" : "openat2";
}

// The fixture of every swap: s is scanned; out holds look-alikes of its items, where a swapped
// path would lead.
void build_scanned_and_outside(TempTree& t, const std::string& base) {
    t.file(base + "/s/a/b/x", 1).file(base + "/s/a/f", 1);
    t.file(base + "/out/a/b/x", 2).file(base + "/out/a/f", 2).file(base + "/out/b/x", 3).file(base + "/out/f", 3);
}

struct Swap {
    const char* what;
    std::function<void(TempTree&, const std::string& base)> apply;
    std::vector<std::string> items;  // relative to s; "" is s itself
};

const std::vector<Swap>& swaps() {
    static const std::vector<Swap> all = {
        {"a folder on the way became a link",
         [](TempTree& t, const std::string& b) {
             t.rename(b + "/s/a", b + "/s/a.moved").symlink(b + "/s/a", t.path(b + "/out"));
         },
         {"a/b", "a/f"}},
        {"the scanned folder became a link",
         [](TempTree& t, const std::string& b) {
             t.rename(b + "/s", b + "/s.moved").symlink(b + "/s", t.path(b + "/out"));
         },
         {"a/b", "a/f", ""}},
        {"a file became a folder",
         [](TempTree& t, const std::string& b) { t.remove(b + "/s/a/f").file(b + "/s/a/f/inner", 5); },
         {"a/f"}},
        {"a folder became a file",
         [](TempTree& t, const std::string& b) { t.remove(b + "/s/a/b").file(b + "/s/a/b", 5); },
         {"a/b"}},
        {"the item became a link",
         [](TempTree& t, const std::string& b) {
             t.remove(b + "/s/a/b").symlink(b + "/s/a/b", t.path(b + "/out/b"));
             t.remove(b + "/s/a/f").symlink(b + "/s/a/f", t.path(b + "/out/f"));
         },
         {"a/b", "a/f"}},
        {"a folder on the way is gone",
         [](TempTree& t, const std::string& b) { t.remove(b + "/s/a"); },
         {"a/b", "a/f"}},
    };
    return all;
}

// ---- the platform: open_scanned_item and what is done through its result ----

class OpenScannedItem : public ResolutionModes, public ::testing::Test {};
INSTANTIATE_TEST_SUITE_P(Resolution, OpenScannedItem, ::testing::Bool(), mode_name);

TEST_P(OpenScannedItem, ReachesItemsAsScannedAndRefusesEverySwap) {
    Mode mode(GetParam());
    TempTree t;
    int n = 0;
    for (const Swap& swap : swaps()) {
        for (const std::string& item : swap.items) {
            SCOPED_TRACE(std::string(swap.what) + ", item [" + item + "]");
            const std::string base = std::to_string(n++);
            build_scanned_and_outside(t, base);
            const std::string root = t.path(base + "/s");
            const platform::FileIdentity id = platform::path_identity(root);
            const auto kind = item == "a/f" ? platform::EntryKind::File : platform::EntryKind::Folder;
            const auto names = split_names(item);

            auto before = platform::open_scanned_item(root, id, names, kind);
            ASSERT_TRUE(before.has_value()) << "unchanged, it is reached";
            EXPECT_EQ(before->name, names.empty() ? "" : std::string(names.back()));

            swap.apply(t, base);
            auto after = platform::open_scanned_item(root, id, names, kind);
            ASSERT_FALSE(after.has_value());
            EXPECT_TRUE(after.error().changed) << platform::error_text(after.error().error);
            EXPECT_EQ(after.error().gone, swap.what == std::string("a folder on the way is gone"))
                << "only an item with nothing left under its path is gone";
            if (!item.empty() && swap.what != std::string("the scanned folder became a link")) {
                // The item reached before the swap is told apart from whatever took its place.
                const bool moved_with_folder = swap.what == std::string("a folder on the way became a link");
                EXPECT_EQ(platform::check_item(*before).has_value(), moved_with_folder);
            }
        }
    }
}

TEST_P(OpenScannedItem, DepthBeyondThePathLimitAndTheWrongKind) {
    Mode mode(GetParam());
    TempTree t(memory_tmp_base());
    t.chain("deep", 1500, "a_longer_name", 7);
    std::vector<std::string_view> names(1500, "a_longer_name");
    names.insert(names.begin(), "deep");
    const platform::FileIdentity id = platform::path_identity(t.root());
    auto folder = platform::open_scanned_item(t.root(), id, names, platform::EntryKind::Folder);
    ASSERT_TRUE(folder.has_value()) << platform::error_text(folder.error().error);
    names.push_back("leaf");
    auto leaf = platform::open_scanned_item(t.root(), id, names, platform::EntryKind::File);
    ASSERT_TRUE(leaf.has_value());
    struct stat st;
    ASSERT_EQ(fstatat(static_cast<int>(leaf->parent.native()), "leaf", &st, 0), 0);
    EXPECT_EQ(st.st_size, 7);
    auto wrong = platform::open_scanned_item(t.root(), id, names, platform::EntryKind::Folder);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().changed);
    // A scanned folder the walk never saw (no identity) is never taken on trust.
    auto unknown = platform::open_scanned_item(t.root(), {}, {}, platform::EntryKind::Folder);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(unknown.error().changed);
}

// Once reached, an item is acted on where it is, even when a folder above it is moved away and
// a link put in its place meanwhile: the look-alike outside is never touched.
TEST(ReachedItem, WorkStaysOnTheItemWhenItsPathIsRedirected) {
    TempTree t;
    build_scanned_and_outside(t, "x");
    const std::string root = t.path("x/s");
    const platform::FileIdentity id = platform::path_identity(root);
    const std::vector<std::string_view> b = {"a", "b"}, f = {"a", "f"};
    auto folder = platform::open_scanned_item(root, id, b, platform::EntryKind::Folder);
    auto file = platform::open_scanned_item(root, id, f, platform::EntryKind::File);
    ASSERT_TRUE(folder && file);
    t.rename("x/s/a", "x/s/a.moved").symlink("x/s/a", t.path("x/out"));
    const std::string outside = disk_snapshot(t.path("x/out"));

    EXPECT_EQ(platform::current_path(*file).value(), t.path("x/s/a.moved/f")) << "where it really is now";
    EXPECT_TRUE(platform::check_path(*file, t.path("x/s/a.moved/f")).has_value());
    const auto redirected = platform::check_path(*file, t.path("x/s/a/f"));
    ASSERT_FALSE(redirected.has_value()) << "the old path leads outside now";
    EXPECT_TRUE(redirected.error().changed);
    ASSERT_TRUE(platform::rename_item(*file, "g").has_value());
    EXPECT_TRUE(sfs::exists(t.path("x/s/a.moved/g")));
    ASSERT_TRUE(platform::remove_item(*folder, t.path("x/s/a/b")).has_value());
    EXPECT_FALSE(sfs::exists(t.path("x/s/a.moved/b")));
    EXPECT_EQ(platform::probe_item(*folder).presence, platform::ItemPresence::Gone);
    EXPECT_EQ(disk_snapshot(t.path("x/out")), outside);

    // A file item is unlinked as a file, never emptied as the folder that took its place.
    t.remove("x/s/a.moved/g").file("x/s/a.moved/g/kept", 4);
    auto r = platform::remove_item(*file, "g");
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(sfs::exists(t.path("x/s/a.moved/g/kept")));
}

TEST(MountWithin, FirstMountAtOrBelowAPath) {
    const auto mounts = platform::linux_impl::parse_mountinfo(
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 22 0:40 / /data/t/ab rw - tmpfs none rw\n"
        "31 22 0:41 / /data/t/a/deep/mnt rw - tmpfs none rw\n"
        "32 22 0:42 / /data/t/a\\040b rw - tmpfs none rw\n");
    using platform::linux_impl::first_mount_within;
    EXPECT_EQ(first_mount_within("/data/t/a", mounts), "/data/t/a/deep/mnt");
    EXPECT_EQ(first_mount_within("/data/t/a/", mounts), "/data/t/a/deep/mnt");
    EXPECT_EQ(first_mount_within("/data/t/a/deep/mnt", mounts), "/data/t/a/deep/mnt") << "the item itself";
    EXPECT_EQ(first_mount_within("/data/t/ab", mounts), "/data/t/ab");
    EXPECT_EQ(first_mount_within("/data/t/a b", mounts), "/data/t/a b");
    EXPECT_EQ(first_mount_within("/data/t/a/deep/mn", mounts), std::nullopt) << "a name prefix is no folder";
    EXPECT_EQ(first_mount_within("/data/other", mounts), std::nullopt);
}

// ---- the commands: every item action over every swap ----

class ChangedOnDisk : public ItemFixture, public ResolutionModes {
protected:
    void SetUp() override {
        ItemFixture::SetUp();
        commands::register_scan_commands(table);
    }
};
INSTANTIATE_TEST_SUITE_P(Resolution, ChangedOnDisk, ::testing::Bool(), mode_name);

TEST_P(ChangedOnDisk, EveryActionRefusesAndTouchesNothing) {
    Mode mode(GetParam());
    struct Action {
        const char* command;
        const char* args;
        bool root_allowed;
        bool folders_only;
        bool stale;  // rescan answers every problem with its target as "STALE"
    };
    const std::vector<Action> actions = {
        {"delete_node", ",\"permanent\":false", false, false, false},  // to the trash
        {"delete_node", ",\"permanent\":true", false, false, false},
        {"rename_node", ",\"name\":\"renamed\"", false, false, false},
        {"rescan", "", true, true, true},
        {"reveal", "", true, false, false},
        {"properties", "", true, false, false},
        {"clipboard_node", ",\"cut\":false", true, false, false},
        {"clipboard_node", ",\"cut\":true", false, false, false},
    };
    std::uint64_t generation = 0;
    for (const Swap& swap : swaps()) {
        for (const std::string& item : swap.items) {
            for (const Action& action : actions) {
                if (item.empty() && !action.root_allowed) continue;
                if (item == "a/f" && action.folders_only) continue;
                // A delete or rename of an item that is simply gone has answers of its own (below).
                const bool gone = swap.what == std::string("a folder on the way is gone");
                if (gone && (action.command == std::string("delete_node") || action.command == std::string("rename_node")))
                    continue;
                ++generation;
                SCOPED_TRACE(std::string(swap.what) + ", item [" + item + "], " + action.command + action.args);
                const std::string base = std::to_string(generation);
                build_scanned_and_outside(tree, base);
                scan(generation, base + "/s");
                const std::uint32_t id = item.empty() ? 0 : id_of(item);
                const std::string shown = tree.path(base + "/s") + (item.empty() ? "" : "/" + item);

                swap.apply(tree, base);
                const std::string before = disk_snapshot(tree.path(base));
                const std::string root_before = commands::node_record_json(*record(0));
                const host::Reply r = call(table, action.command, item_args(generation, id, action.args));
                if (r)
                    ADD_FAILURE() << "acted: " << *r;
                else
                    EXPECT_EQ(r.error(), action.stale ? "STALE" : commands::changed_message(shown));
                EXPECT_EQ(disk_snapshot(tree.path(base)), before);
                EXPECT_EQ(commands::node_record_json(*record(0)), root_before) << "nothing pulled into the tree";
                EXPECT_FALSE(state.busy->load());
            }
        }
    }
    EXPECT_TRUE(trash.recycled().empty());
    EXPECT_TRUE(files.calls().empty());
    EXPECT_EQ(clipboard.open_attempts(), 0);
    EXPECT_EQ(host.run_posted(), 0u);
}

// The check order of each command stays: STALE before the disk is looked at, BUSY after it.
TEST_F(ChangedOnDisk, TreeChecksComeFirstAndBusyAfterTheDisk) {
    build_scanned_and_outside(tree, "0");
    scan(1, "0/s");
    const auto b = id_of("a/b");
    const auto f = id_of("a/f");
    tree.remove("0/s/a");
    EXPECT_EQ(call(table, "delete_node", item_args(2, b, ",\"permanent\":true")).error(), "STALE");
    EXPECT_EQ(call(table, "rescan", item_args(1, f)).error(), "STALE") << "a file is never rescanned";
    EXPECT_EQ(call(table, "rename_node", item_args(1, b, ",\"name\":\"a/b\"")).error(),
              "A name cannot contain /.");
    EXPECT_EQ(call(table, "rescan", item_args(1, b)).error(), "STALE");
    state.busy->store(true);
    EXPECT_EQ(call(table, "rescan", item_args(1, b)).error(), "BUSY");
    EXPECT_EQ(call(table, "delete_node", item_args(1, b, ",\"permanent\":true")).error(), "BUSY")
        << "taking a gone item out of the tree is a change like any delete";
    state.busy->store(false);
}

// An item that is simply gone is no changed item: deleting it (either way) fails as the system
// says and takes it out of the tree; renaming it fails with the system's text.
TEST_F(ChangedOnDisk, GoneItemsLeaveTheTreeOnDeleteAndFailToRename) {
    build_scanned_and_outside(tree, "0");
    scan(1, "0/s");
    const std::string shown_b = tree.path("0/s/a/b"), shown_f = tree.path("0/s/a/f");
    const auto b = id_of("a/b"), f = id_of("a/f");
    tree.remove("0/s/a");
    const std::string not_found = platform::error_text(platform::SysError{ENOENT});

    auto renamed = call(table, "rename_node", item_args(1, f, ",\"name\":\"g\""));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "Could not rename: " + platform::error_message(platform::SysError{ENOENT}));
    EXPECT_NE(log_text().find("ERROR: rename failed for " + shown_f + ": " + platform::error_display(platform::SysError{ENOENT})),
              std::string::npos);

    auto trashed = call(table, "delete_node", item_args(1, b, ",\"permanent\":false"));
    ASSERT_TRUE(trashed.has_value()) << trashed.error();
    EXPECT_TRUE(trashed->starts_with("{\"deleted\":true,\"root\":{")) << *trashed;
    auto removed = call(table, "delete_node", item_args(1, f, ",\"permanent\":true"));
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_TRUE(removed->starts_with("{\"deleted\":true,")) << *removed;

    const std::string log = log_text();
    const std::string trash_word(platform::words().delete_to_trash_log);
    const auto error_b = log.find("ERROR: delete " + trash_word + " failed for " + shown_b + ": " + not_found);
    const auto deleted_b = log.find("deleted " + trash_word + ": " + shown_b);
    ASSERT_NE(error_b, std::string::npos) << log;
    ASSERT_NE(deleted_b, std::string::npos) << log;
    EXPECT_LT(error_b, deleted_b);
    EXPECT_NE(log.find("deleted permanently: " + shown_f), std::string::npos) << log;
    EXPECT_FALSE(record(b).has_value());
    EXPECT_FALSE(record(f).has_value());
    EXPECT_EQ(record(0)->files, 0u) << "both files left the tree";
    EXPECT_TRUE(trash.recycled().empty()) << "nothing was handed to the trash";
}

// The scanned folder is followed as at scan time: named through a link, it stays usable, and
// the file manager gets the path the user scanned.
TEST_F(ChangedOnDisk, ScannedFolderNamedThroughALinkWorks) {
    tree.file("real/a/f", 4).file("real/a/g", 5).symlink("link", tree.path("real"));
    scan(1, "link");
    ASSERT_EQ(call(table, "reveal", item_args(1, id_of("a/f"))).value(), "null");
    ASSERT_EQ(files.calls().size(), 1u);
    EXPECT_EQ(files.calls()[0].path, tree.path("link/a/f"));
    ASSERT_TRUE(call(table, "delete_node", item_args(1, id_of("a/g"), ",\"permanent\":true")).has_value());
    EXPECT_FALSE(sfs::exists(tree.path("real/a/g")));
    ASSERT_TRUE(call(table, "rescan", item_args(1, 0)).has_value());
    EXPECT_EQ(record(0)->size, 4u);
}

// A swap after the command has reached the item but before the trash gets its path: the trash
// gets the path of the real item, wherever it is now.
TEST_F(ChangedOnDisk, TrashGetsTheItemsRealPathAfterASwapDuringTheCommand) {
    build_scanned_and_outside(tree, "0");
    scan(1, "0/s");
    struct SwappingTrash final : platform::Trash {
        std::function<void()> swap;
        std::vector<std::string> got;
        bool has_recycle_bin(std::string_view) override {
            swap();
            return true;
        }
        std::expected<void, platform::RecycleError> recycle_item(platform::OpenItem& item, std::uint64_t) override {
            got.push_back(platform::current_path(item).value_or("?"));
            (void)platform::remove_item(item, item.name);
            return {};
        }
    } swapping;
    swapping.swap = [&] { tree.rename("0/s/a", "0/s/a.moved").symlink("0/s/a", tree.path("0/out")); };
    commands::ShellServices sv = services;
    sv.trash = &swapping;
    const std::string outside = disk_snapshot(tree.path("0/out"));
    auto r = commands::delete_node(state, sv, 1, id_of("a/b"), commands::Delete::ToRecycleBin);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->deleted);
    EXPECT_EQ(swapping.got, std::vector<std::string>{tree.path("0/s/a.moved/b")});
    EXPECT_FALSE(sfs::exists(tree.path("0/s/a.moved/b")));
    EXPECT_EQ(disk_snapshot(tree.path("0/out")), outside);
    EXPECT_EQ(record(0)->files, 1u);
}

// A folder that holds a mounted file system is not moved to the trash (the mount would go with
// it, live); the permanent delete stops at the mount on its own.
TEST_F(ChangedOnDisk, TrashRefusesAFolderHoldingAMount) {
    tree.file("box/inner/x", 1).file("other", 2);
    scan();
    std::vector<std::string> asked;
    commands::ShellServices sv = services;
    sv.mount_within = [&](std::string_view p) -> std::optional<std::string> {
        asked.emplace_back(p);
        if (p == tree.path("box")) return tree.path("box/inner/mnt");
        return std::nullopt;
    };
    auto r = commands::delete_node(state, sv, 1, id_of("box"), commands::Delete::ToRecycleBin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), tree.path("box") + " holds a mounted file system (" + tree.path("box/inner/mnt") +
                             ") and cannot be moved to the Trash.");
    EXPECT_TRUE(trash.recycled().empty());
    EXPECT_TRUE(sfs::exists(tree.path("box/inner/x")));
    EXPECT_FALSE(state.busy->load());
    ASSERT_TRUE(commands::delete_node(state, sv, 1, id_of("other"), commands::Delete::ToRecycleBin).has_value());
    EXPECT_EQ(asked, (std::vector<std::string>{tree.path("box"), tree.path("other")}));
}

}  // namespace
}  // namespace qd::test
