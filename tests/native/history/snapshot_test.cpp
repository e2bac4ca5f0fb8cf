// Saved scans: a written tree reads back as the same tree, item for item; a file that was
// changed, cut short or written by a newer format is refused as a whole.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "history/bytes.h"
#include "history/snapshot.h"
#include "scan/tree_loader.h"
#include "support/scan_check.h"
#include "support/snapshot_check.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

using history::read_snapshot;
using history::write_snapshot;
using scan::NodeId;
using scan::ScanTree;
using test::differences;
using test::saved;

// A folder of the common cases: nested folders, an empty one, files with data (space on disk
// in blocks) and sparse ones (none), a time before 1970 and none.
struct Fixture {
    test::TempTree t;
    Fixture() {
        t.file("a/b/deep", 70000, 1600000000123).file("a/small", 3, -5000).file("top", 12, 1704067200000);
        t.dir("empty").file("a/data", 0).file("linked", 0);
        std::ofstream(t.path("a/data"), std::ios::binary) << std::string(10000, 'x');
        std::ofstream(t.path("linked"), std::ios::binary) << std::string(5000, 'y');
    }
};

TEST(Snapshot, ReadsBackTheScannedTreeItemForItem) {
    Fixture f;
    const ScanTree tree = test::scan_tree(f.t.root());
    auto info = history::info_for(tree, 1704067200000, {"--one-file-system", "--exclude=*.tmp"});
    const std::string bytes = saved(tree, info);
    auto back = read_snapshot(std::string_view(bytes));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(differences(tree, back->tree), "");
    EXPECT_EQ(test::check_invariants(back->tree, true), "");
    EXPECT_EQ(back->info.root_path, f.t.root());
    EXPECT_EQ(back->info.scanned_at, 1704067200000);
    EXPECT_EQ(back->info.options, info.options);
    EXPECT_EQ(back->info.items, tree.arena_size());
    EXPECT_TRUE(back->info.root_identity.known);
    EXPECT_GT(back->tree.node(0).allocated, 0u);
}

// A tree sorted by space on disk, or changed after its scan (an item taken out), is written as
// a fresh scan of what it shows would be.
TEST(Snapshot, WritesWhatTheTreeShowsInSizeOrder) {
    Fixture f;
    ScanTree tree = test::scan_tree(f.t.root());
    tree.set_measure(scan::Measure::Allocated);
    tree.remove_subtree(*test::find(tree, "a/b"));
    f.t.remove("a/b");
    auto back = read_snapshot(std::string_view(saved(tree)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(differences(test::scan_tree(f.t.root()), back->tree), "");
}

// Folders that could not be read keep their mark, and the marks above them.
TEST(Snapshot, KeepsUnreadableFolders) {
    scan::TreeLoader l("/x");
    l.open_folder("x", 4096, false);
    l.add_file("f", 10, 4096, 5);
    l.open_folder("shut", 0, true);
    l.close_folder();
    l.close_folder();
    auto tree = l.finish();
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->node(0).error());
    auto back = read_snapshot(std::string_view(saved(*tree)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(differences(*tree, back->tree), "");
}

// Rewrites the checksum after a change, as a newer writer would have written it.
void reseal(std::string& bytes) {
    using namespace history::detail;
    const std::uint64_t sum = (checksum(std::string_view(bytes).substr(0, 16)) * 0x100000001b3ull) ^
                              checksum(std::string_view(bytes).substr(24));
    for (int i = 0; i < 8; ++i) bytes[16 + i] = static_cast<char>(sum >> (8 * i));
}

TEST(Snapshot, RefusesDamagedTruncatedAndNewerFiles) {
    Fixture f;
    const std::string good = saved(test::scan_tree(f.t.root()));
    ASSERT_TRUE(read_snapshot(std::string_view(good)));
    // Any one byte changed: in the version, the header length, the checksum, the header, the
    // first and last column, the last byte.
    for (const std::size_t at : {std::size_t{8}, std::size_t{13}, std::size_t{20}, std::size_t{40},
                                 good.size() / 2, good.size() - 1}) {
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x10);
        const auto r = read_snapshot(std::string_view(bad));
        ASSERT_FALSE(r) << "byte " << at;
        EXPECT_EQ(r.error(), "It is damaged: its checksum does not match.") << "byte " << at;
    }
    for (const std::size_t keep : {good.size() - 1, good.size() / 2, std::size_t{30}}) {
        const auto r = read_snapshot(std::string_view(good).substr(0, keep));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("It is cut short")) << r.error();
    }
    EXPECT_EQ(read_snapshot(std::string_view(good).substr(0, 5)).error(), "It is not a saved scan.");
    EXPECT_EQ(read_snapshot(std::string_view("[1,2,{},[{\"name\":\"/\"}]]")).error(), "It is not a saved scan.");
    EXPECT_FALSE(read_snapshot(std::string_view(good + "x")));

    std::string newer = good;
    newer[8] = 3;
    reseal(newer);
    const auto r = read_snapshot(std::string_view(newer));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "It was saved by a newer version of Quendrile (format 3; this version reads format 2 and older).");
    // Its facts are not read either.
    EXPECT_FALSE(history::read_snapshot_info(newer));
}

// A file whose checksum is right but whose items do not add up (written by something else) is
// refused too, never half loaded.
TEST(Snapshot, RefusesItemsThatDoNotMatchTheHeader) {
    Fixture f;
    std::string bytes = saved(test::scan_tree(f.t.root()));
    // The item count is the header's first value (a one-byte varint here).
    ASSERT_LT(static_cast<unsigned char>(bytes[32]), 0x80);
    for (const int delta : {-1, 1}) {
        std::string bad = bytes;
        bad[32] = static_cast<char>(bad[32] + delta);
        reseal(bad);
        const auto r = read_snapshot(std::string_view(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "It is damaged: its items do not match its header.");
    }
}

// Whatever a file written elsewhere holds past a right checksum, reading either refuses it or
// gives a tree that keeps every invariant; it never reads out of bounds (the sanitizers watch).
TEST(Snapshot, AnyResealedChangeIsRefusedOrReadWhole) {
    Fixture f;
    const std::string good = saved(test::scan_tree(f.t.root()));
    int refused = 0;
    for (std::size_t at = 32; at < good.size(); ++at) {
        for (const unsigned char bit : {0x01, 0x80}) {
            std::string bad = good;
            bad[at] = static_cast<char>(bad[at] ^ bit);
            reseal(bad);
            const auto r = read_snapshot(std::string_view(bad));
            if (!r) {
                ++refused;
                EXPECT_TRUE(r.error().starts_with("It is ")) << r.error();
            } else {
                EXPECT_EQ(test::check_invariants(r->tree, false), "") << "byte " << at;
            }
        }
    }
    EXPECT_GT(refused, 0);
}


// A tree read from a volume's file table stays one when read back (its items are then not
// reachable through paths: see the saved-scan refusal), and files of format 1, which did not
// say, read as walked trees.
TEST(Snapshot, KeepsWhereTheTreeWasReadFromAndReadsFormatOne) {
    using namespace history::detail;
    Fixture f;
    ScanTree tree = test::scan_tree(f.t.root());
    tree.set_volume_source({4096, false});
    auto back = read_snapshot(std::string_view(saved(tree, history::info_for(tree, 1704067200000))));
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(back->tree.volume_source());
    EXPECT_EQ(back->tree.volume_source()->system_bytes, 4096u);
    EXPECT_FALSE(back->tree.volume_source()->mounted);
    EXPECT_EQ(back->tree.node_record(0)->system_bytes, 4096u);
    tree.set_volume_source({0, true});
    back = read_snapshot(std::string_view(saved(tree, history::info_for(tree, 1704067200000))));
    ASSERT_TRUE(back && back->tree.volume_source());
    EXPECT_TRUE(back->tree.volume_source()->mounted);

    // Format 1: the same header without the source's two numbers.
    const ScanTree walked = test::scan_tree(f.t.root());
    const history::SnapshotInfo info = history::info_for(walked, 1704067200000);
    std::string v1 = saved(walked, info);
    auto varint_len = [](std::uint64_t v) {
        std::string b;
        put_varint(b, v);
        return b.size();
    };
    std::uint64_t folders = 0;
    for (NodeId id = 0; id < walked.arena_size(); ++id) folders += walked.is_live(id) && walked.node(id).is_dir();
    const std::size_t at = 32 + varint_len(walked.arena_size()) + varint_len(folders) +
                           varint_len(zigzag(info.scanned_at)) + 17 + varint_len(info.root_path.size()) +
                           info.root_path.size() + varint_len(0);
    ASSERT_EQ(v1.substr(at, 2), std::string(2, '\0'));
    v1.erase(at, 2);
    std::string fixed;
    put_u32(fixed, 1);
    put_u32(fixed, get_u32(v1.data() + 12) - 2);
    v1.replace(8, 8, fixed);
    std::string length;
    put_u64(length, v1.size());
    v1.replace(24, 8, length);
    reseal(v1);
    const auto old = read_snapshot(std::string_view(v1));
    ASSERT_TRUE(old) << old.error();
    EXPECT_EQ(old->info.version, 1u);
    EXPECT_FALSE(old->tree.volume_source());
    EXPECT_EQ(differences(walked, old->tree), "");
}

}  // namespace
}  // namespace qd
