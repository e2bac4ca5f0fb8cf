// In-place changes after a scan: rescans, removals and renames.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdio>

#include "scan/tree.h"
#include "support/child.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

using test::TempTree;

ScanTree scan(const std::string& path) { return test::scan_tree(path); }

// Throws a runtime_error naming the relative path when find comes back empty, so a missing node
// ends the test with a readable message instead of dereferencing an empty optional.
NodeId at(const ScanTree& t, std::string_view rel) {
    const auto id = test::find(t, rel);
    if (!id) throw std::runtime_error("no node at " + std::string(rel));
    return *id;
}

// Everything observable about every node, for "nothing changed" checks.
std::string snapshot(const ScanTree& t) {
    std::string out;
    // Walks every arena slot up to arena_size, not just the nodes reachable from the root, so a
    // change to a freed slot or any growth of the arena also shows as a difference.
    for (NodeId id = 0; id < t.arena_size(); ++id) {
        const Node& n = t.node(id);
        out += std::to_string(id) + ":" + std::string(t.name(id)) + " " + std::to_string(n.size) +
               " " + std::to_string(n.files) + " " + std::to_string(n.dirs) + " " +
               std::to_string(n.modified) + " " + std::to_string(n.parent) + " " +
               std::to_string(n.flags) + " [";
        for (NodeId c : t.children(id)) out += std::to_string(c) + ",";
        out += "]\n";
    }
    return out;
}

// The defaulted comparison supplies ==, so EXPECT_EQ on two Totals compares size, files and dirs
// together.
struct Totals {
    std::uint64_t size, files, dirs;
    auto operator<=>(const Totals&) const = default;
};
Totals totals(const ScanTree& t, NodeId id) {
    return {t.node(id).size, t.node(id).files, t.node(id).dirs};
}

TEST(Rescan, UnchangedFolderKeepsEveryIdAndAnswersAnEmptyDelta) {
    TempTree t;
    t.file("p/f/a", 5).file("p/f/sub/b", 6).file("p/g", 7).file("q/h", 8);
    ScanTree tree = scan(t.root());
    const NodeId f = at(tree, "p/f");
    const std::string before = snapshot(tree);

    Progress p;
    TreeDelta delta;
    ASSERT_TRUE(tree.rescan_subtree(f, p, &delta).has_value());
    // The rescan counts the files a and sub/b and the folders f and sub, so the rescanned folder
    // itself is among the two dirs.
    EXPECT_EQ(p.files.load(), 2u);
    EXPECT_EQ(p.dirs.load(), 2u);
    EXPECT_EQ(snapshot(tree), before) << "same ids, same records, same arena";
    EXPECT_TRUE(delta.empty()) << delta.changed.size() << " changed, " << delta.reordered.size() << " reordered";
    EXPECT_EQ(test::check_invariants(tree, false), "");
}

// What a rescan says it changed is exactly what a reader holding the old records needs: the
// kept items whose records moved, new items under kept folders, the tops of what left, and the
// folders whose children changed.
TEST(Rescan, ChangedFolderKeepsSurvivorsAndReportsItsDelta) {
    TempTree t;
    t.file("p/f/a", 5).file("p/f/sub/b", 6).file("p/f/sub/c", 10).file("p/f/gone/x", 2).file("q/h", 8);
    ScanTree tree = scan(t.root());
    const NodeId f = at(tree, "p/f"), p_ = at(tree, "p"), a = at(tree, "p/f/a"), sub = at(tree, "p/f/sub");
    const NodeId b = at(tree, "p/f/sub/b"), c = at(tree, "p/f/sub/c"), gone = at(tree, "p/f/gone");
    const NodeId q = at(tree, "q"), h = at(tree, "q/h");

    t.remove("p/f/gone").file("p/f/sub/b", 60).file("p/f/new/y", 3);
    Progress pr;
    TreeDelta delta;
    ASSERT_TRUE(tree.rescan_subtree(f, pr, &delta).has_value());
    EXPECT_EQ(at(tree, "p/f/a"), a);
    EXPECT_EQ(at(tree, "p/f/sub"), sub);
    EXPECT_EQ(at(tree, "p/f/sub/b"), b);
    EXPECT_EQ(at(tree, "p/f/sub/c"), c);
    EXPECT_FALSE(tree.is_live(gone));
    const NodeId added = at(tree, "p/f/new");
    EXPECT_EQ(test::check_invariants(tree, false), "");

    const auto sorted = [](std::vector<NodeId> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // Root and p are listed because their totals grew by 54 - 2 + 3, f and sub because their own
    // totals moved, b because its size went from 6 to 60, and only the top of the new branch,
    // p/f/new, not y below it.
    EXPECT_EQ(delta.changed, sorted({0, p_, f, sub, b, added})) << "a, c, q and h did not change";
    // Only the top of what left is reported; x under gone is not listed separately.
    EXPECT_EQ(delta.removed, std::vector<NodeId>{gone});
    // Children are kept in descending size order, so b at 60 now sorts ahead of c at 10 inside
    // sub.
    EXPECT_EQ(delta.reordered, sorted({f, sub})) << "f lost one child and gained one; b overtook c";
    EXPECT_TRUE(delta.paged.empty());
    (void)q, (void)h;
}

// Ids and memory given back by each rescan serve the next: fifty rescans of a folder whose
// content is replaced every time leave the arena where the first one left it.
TEST(Rescan, RepeatedRescansReuseIdsAndSpace) {
    TempTree t;
    for (int i = 0; i < 40; ++i) t.file("d/old" + std::to_string(i) + "/f", 1 + i);
    t.file("keep", 3);
    ScanTree tree = scan(t.root());
    const NodeId d = at(tree, "d");
    std::size_t after_first = 0;
    for (int round = 0; round < 50; ++round) {
        t.remove("d");
        for (int i = 0; i < 40; ++i) t.file("d/r" + std::to_string(round) + "_" + std::to_string(i) + "/f", 1 + i);
        Progress p;
        ASSERT_TRUE(tree.rescan_subtree(d, p).has_value());
        if (round == 0) after_first = tree.arena_size();
        // From the second round on, the arena must not grow past the first round's size, because
        // the ids freed by the old content are handed to the new content.
        EXPECT_LE(tree.arena_size(), after_first) << "round " << round;
    }
    // Live nodes are arena slots minus spare ids: root, d, keep, and 40 folders each holding one
    // file, which makes 83.
    EXPECT_EQ(tree.arena_size() - tree.spare_ids(), 1u + 1 + 1 + 80) << "root, d, keep and 40 folders of one file";
    EXPECT_EQ(test::check_invariants(tree, false), "");
    // The 40 files under d plus keep.
    EXPECT_EQ(tree.node(0).files, 41u);

    // Removals give their ids back too.
    const std::size_t arena = tree.arena_size();
    tree.remove_subtree(d);
    // Removing d frees d and its 80 descendants, so only root and keep stay live and every other
    // slot is spare.
    EXPECT_EQ(tree.spare_ids(), arena - 2);
    EXPECT_EQ(test::check_invariants(tree, false), "");
}

TEST(Rescan, RootKeepsItsIdAndName) {
    TempTree t;
    t.file("a", 5).file("d/b", 6);
    ScanTree tree = scan(t.root());
    t.file("d/c", 10).remove("a");
    Progress p;
    ASSERT_TRUE(tree.rescan_subtree(0, p).has_value());
    // The root's name is the full scanned path, not a last path component, and a rescan keeps it.
    EXPECT_EQ(tree.name(0), t.root());
    EXPECT_EQ(tree.path_of(0), t.root());
    EXPECT_FALSE(tree.node(0).has_parent());
    // d/b is 6 and d/c is 10, which makes 16 over two files; the single dir is d, so the root does
    // not count itself.
    EXPECT_EQ(totals(tree, 0), (Totals{16, 2, 1}));
    EXPECT_EQ(test::check_invariants(tree, false), "");
}

TEST(Rescan, GrownFolderMovesUpAndEveryAncestorGrows) {
    TempTree t;
    t.file("top/p/F/x", 1200).file("top/p/S/y", 1500).file("top/other", 100);
    ScanTree tree = scan(t.root());
    const NodeId p_id = at(tree, "top/p"), F = at(tree, "top/p/F"), S = at(tree, "top/p/S");
    // Before the change, S at 1500 sorts ahead of F at 1200.
    ASSERT_EQ(tree.children(p_id)[0], S);
    const Totals root0 = totals(tree, 0), top0 = totals(tree, at(tree, "top")),
                 p0 = totals(tree, p_id);

    t.file("top/p/F/new", 1000);
    Progress p;
    ASSERT_TRUE(tree.rescan_subtree(F, p).has_value());
    // A folder's dirs counts only the folders below it, so F with two files and no subfolders
    // reports 0.
    EXPECT_EQ(totals(tree, F), (Totals{2200, 2, 0}));
    EXPECT_EQ(totals(tree, p_id), (Totals{p0.size + 1000, p0.files + 1, p0.dirs}));
    EXPECT_EQ(totals(tree, at(tree, "top")), (Totals{top0.size + 1000, top0.files + 1, top0.dirs}));
    EXPECT_EQ(totals(tree, 0), (Totals{root0.size + 1000, root0.files + 1, root0.dirs}));
    EXPECT_EQ(totals(tree, S), (Totals{1500, 1, 0}));
    ASSERT_EQ(tree.children(p_id).size(), 2u);
    // F at 2200 now outweighs S at 1500 and takes the first place under p.
    EXPECT_EQ(tree.children(p_id)[0], F);
    EXPECT_EQ(tree.children(p_id)[1], S);
    EXPECT_EQ(test::check_invariants(tree, false), "");
}

TEST(Rescan, ShrunkFolderMovesDownAndNewSubfoldersCount) {
    TempTree t;
    t.file("a/big", 900).file("a/keep", 10).file("b/f", 500).file("c", 600);
    ScanTree tree = scan(t.root());
    const NodeId a = at(tree, "a");
    ASSERT_EQ(tree.children(0)[0], a);
    t.remove("a/big").file("a/n1/n2/g", 3).file("a/n1/h", 4);
    Progress p;
    ASSERT_TRUE(tree.rescan_subtree(a, p).has_value());
    // keep 10 + g 3 + h 4 = 17 over three files, and the two subfolders n1 and n2.
    EXPECT_EQ(totals(tree, a), (Totals{17, 3, 2}));
    // a at 17, b at 500 and c at 600 make 1117; the dirs are a, n1, n2 and b.
    EXPECT_EQ(totals(tree, 0), (Totals{1117, 5, 4}));
    std::vector<std::string> order;
    for (NodeId c : tree.children(0)) order.emplace_back(tree.name(c));
    // a falls from the largest child at 910 to the smallest at 17.
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(test::check_invariants(tree, false), "");
    // The in-place result must match a fresh scan of the same disk, path by path.
    EXPECT_EQ(test::facts_by_path(tree), test::facts_by_path(scan(t.root())));
}

TEST(Rescan, FailuresChangeNothing) {
    TempTree t;
    t.file("file", 5).file("gone/x", 6).file("replaced/y", 7).file("kept/z", 8)
        .file("dead/inner/w", 9).file("linked/v", 3).file("elsewhere/big", 1000);
    ScanTree tree = scan(t.root());
    const NodeId file = at(tree, "file"), gone = at(tree, "gone"),
                 replaced = at(tree, "replaced"), kept = at(tree, "kept"),
                 dead = at(tree, "dead"), inner = at(tree, "dead/inner"),
                 linked = at(tree, "linked");
    // dead still exists on disk but is cut out of the tree before the snapshot, so rescanning it
    // or inner below it must be refused.
    tree.remove_subtree(dead);
    t.remove("gone").remove("replaced").file("replaced", 70);
    // The kLinksAndPipes guard keeps the symlink case to platforms where the helper creates links;
    // a link to a folder must not be treated as the folder.
    if (test::kLinksAndPipes) t.remove("linked").symlink("linked", t.path("elsewhere"));
    const std::string before = snapshot(tree);
    struct Case {
        const char* what;
        NodeId id;
    };
    std::vector<Case> cases{Case{"a file", file}, Case{"a vanished folder", gone},
                            Case{"a folder now a file", replaced}, Case{"a removed folder", dead},
                            Case{"a folder below a removed one", inner},
                            Case{"an id past the end", static_cast<NodeId>(tree.arena_size())}};
    if (test::kLinksAndPipes) cases.push_back(Case{"a folder now a link to a folder", linked});
    for (const Case c : cases) {
        Progress p;
        const auto r = tree.rescan_subtree(c.id, p);
        ASSERT_FALSE(r.has_value()) << c.what;
        // Every refusal, whether the id is a file, stale, past the end or no longer a plain
        // folder, reports the same NotADirectory error.
        EXPECT_EQ(r.error(), ScanError::NotADirectory) << c.what;
        EXPECT_EQ(snapshot(tree), before) << c.what;
    }
    t.file("kept/more", 100);
    Progress stopped;
    stopped.stop = true;
    // kept/more was added on disk, but with stop already set the rescan must give up before
    // touching the tree.
    const auto r = tree.rescan_subtree(kept, stopped);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ScanError::Cancelled);
    EXPECT_EQ(snapshot(tree), before);
}

#ifndef _WIN32  // owners and modes by number
// As nobody: scan, lock a folder (its owner is nobody too), rescan it and its parent.
// args: scanned folder, relative path of the folder to lock.
int rescan_locked(const std::vector<std::string>& args) {
    // Runs in a child process and reports through key=value lines that the parent test reads; each
    // skip line prints and still exits 0, so the parent can tell a skip from a crash.
    if (std::string why = test::drop_root(); !why.empty()) {
        std::printf("skip=cannot leave root: %s\n", why.c_str());
        return 0;
    }
    if (!test::permissions_enforced()) {
        std::printf("skip=a mode-000 folder can still be read\n");
        return 0;
    }
    ScanTree tree = scan(args.at(0));
    const NodeId locked = at(tree, args.at(1));
    const std::string path = *tree.path_of(locked);
    // Clears every permission bit, so the unprivileged process can no longer list the folder.
    if (::chmod(path.c_str(), 0) != 0) {
        std::printf("skip=cannot lock %s\n", path.c_str());
        return 0;
    }
    Progress p;
    const auto r = tree.rescan_subtree(locked, p);
    // The rescan of an unreadable folder is expected to succeed and record the failure in the tree
    // rather than return an error.
    std::printf("result=%s\n", r ? "ok" : std::string(to_string(r.error())).c_str());
    // Each line holds size, files, dirs and the error flag of one node, keyed by its path relative
    // to the scan root.
    for (const auto& [rel, f] : test::facts_by_path(tree))
        std::printf("node.%s=%llu %llu %llu %d\n", rel.c_str(), (unsigned long long)f.size,
                    (unsigned long long)f.files, (unsigned long long)f.dirs, int(f.error));
    std::printf("progress_dirs=%llu\n", (unsigned long long)p.dirs.load());
    const std::string bad = test::check_invariants(tree, false);
    std::printf("invariants=%s\n", bad.empty() ? "ok" : "broken");
    if (!bad.empty()) std::printf("%s", bad.c_str());
    ::chmod(path.c_str(), 0755);
    Progress again;
    const auto r2 = tree.rescan_subtree(locked, again);
    std::printf("after_unlock.result=%s\n", r2 ? "ok" : std::string(to_string(r2.error())).c_str());
    for (const auto& [rel, f] : test::facts_by_path(tree))
        std::printf("after_unlock.node.%s=%llu %llu %llu %d\n", rel.c_str(), (unsigned long long)f.size,
                    (unsigned long long)f.files, (unsigned long long)f.dirs, int(f.error));
    const std::string bad2 = test::check_invariants(tree, false);
    std::printf("after_unlock.invariants=%s\n", bad2.empty() ? "ok" : "broken");
    if (!bad2.empty()) std::printf("%s", bad2.c_str());
    // Unreadable once more, then cut out of the tree (as a delete does): nothing below the
    // ancestors is missing any more.
    const NodeId relocked = at(tree, args.at(1));
    ::chmod(path.c_str(), 0);
    Progress third;
    std::printf("relocked.result=%s\n", tree.rescan_subtree(relocked, third) ? "ok" : "failed");
    ::chmod(path.c_str(), 0755);
    std::printf("relocked.root_error=%d\n", int(tree.node(0).error()));
    // Removing the still-flagged folder must also clear the error flag on its ancestors, since
    // nothing unread remains below them.
    tree.remove_subtree(relocked);
    for (const auto& [rel, f] : test::facts_by_path(tree))
        std::printf("after_remove.node.%s=%llu %llu %llu %d\n", rel.c_str(), (unsigned long long)f.size,
                    (unsigned long long)f.files, (unsigned long long)f.dirs, int(f.error));
    std::printf("after_remove.invariants=%s\n", test::check_invariants(tree, false).empty() ? "ok" : "broken");
    return 0;
}
QD_CHILD_JOB("rescan_locked", rescan_locked);

TEST(Rescan, FolderThatBecameUnreadableEmptiesAndLowersItsAncestors) {
    TempTree t;
    t.file("a/b/x", 10).file("a/b/c/y", 20).file("a/z", 5).file("w", 1);
    // Hands every entry to the unprivileged user the child runs as, so that user owns a/b and may
    // chmod it, and leaves the top folder listable.
    t.chown_all(65534, 65534).chmod("", 0755);
    const auto r = test::run_child_job("rescan_locked", {t.root(), "a/b"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    if (r.has("skip")) GTEST_SKIP() << r.get("skip");
    SCOPED_TRACE(r.output);
    EXPECT_EQ(r.get("result"), "ok");
    // The unreadable folder drops its children and its totals and carries error flag 1.
    EXPECT_EQ(r.get("node.a/b"), "0 0 0 1");
    EXPECT_FALSE(r.has("node.a/b/x"));
    // Its ancestors' totals are incomplete now, and flagged so.
    EXPECT_EQ(r.get("node.a"), "5 1 1 1");
    // The root key is the empty relative path: 5 + 1, two files, and the dirs a and b.
    EXPECT_EQ(r.get("node."), "6 2 2 1");
    EXPECT_EQ(r.get("node.w"), "1 1 0 0");
    // Only the locked folder itself was counted, since nothing inside it could be read.
    EXPECT_EQ(r.get("progress_dirs"), "1");
    EXPECT_EQ(r.get("invariants"), "ok");
    // Readable again: a rescan clears the flag, on the folder and up the tree.
    EXPECT_EQ(r.get("after_unlock.result"), "ok");
    // 10 + 20 + 5 + 1 = 36 over four files, with the dirs a, b and c.
    EXPECT_EQ(r.get("after_unlock.node."), "36 4 3 0");
    EXPECT_EQ(r.get("after_unlock.node.a"), "35 3 2 0");
    EXPECT_EQ(r.get("after_unlock.invariants"), "ok");
    EXPECT_EQ(r.get("relocked.result"), "ok");
    // The rescan still succeeds, and the root is flagged again once a/b cannot be read.
    EXPECT_EQ(r.get("relocked.root_error"), "1");
    // With b removed, the root's only dir is a, and its flag is cleared because nothing unread is
    // left below it.
    EXPECT_EQ(r.get("after_remove.node."), "6 2 1 0");
    EXPECT_EQ(r.get("after_remove.node.a"), "5 1 0 0");
    EXPECT_EQ(r.get("after_remove.invariants"), "ok");
}
#endif

TEST(Remove, FolderAndFileLowerEveryAncestor) {
    TempTree t;
    t.file("top/mid/gone/f1", 1).file("top/mid/gone/f2", 2).file("top/mid/gone/sub/f3", 3)
        .file("top/mid/stay", 50).file("top/mid/file", 7).file("other", 4);
    ScanTree tree = scan(t.root());
    const NodeId top = at(tree, "top"), mid = at(tree, "top/mid"), gone = at(tree, "top/mid/gone"),
                 f3 = at(tree, "top/mid/gone/sub/f3"), stay = at(tree, "top/mid/stay");
    const Totals root0 = totals(tree, 0), top0 = totals(tree, top), mid0 = totals(tree, mid);

    tree.remove_subtree(gone);
    // gone held 1 + 2 + 3 in three files, and removing it takes gone itself and sub off every
    // ancestor's dirs.
    EXPECT_EQ(totals(tree, mid), (Totals{mid0.size - 6, mid0.files - 3, mid0.dirs - 2}));
    EXPECT_EQ(totals(tree, top), (Totals{top0.size - 6, top0.files - 3, top0.dirs - 2}));
    EXPECT_EQ(totals(tree, 0), (Totals{root0.size - 6, root0.files - 3, root0.dirs - 2}));
    EXPECT_FALSE(tree.is_live(gone));
    // Nodes below the removed folder are dead too, so neither a path nor a record can be built for
    // them.
    EXPECT_FALSE(tree.path_of(f3).has_value());
    EXPECT_FALSE(tree.node_record(f3).has_value());
    EXPECT_EQ(tree.path_of(stay), t.path("top/mid/stay"));
    EXPECT_EQ(test::check_invariants(tree, false), "");

    const Totals mid1 = totals(tree, mid);
    tree.remove_subtree(at(tree, "top/mid/file"));
    EXPECT_EQ(totals(tree, mid), (Totals{mid1.size - 7, mid1.files - 1, mid1.dirs}));
    tree.remove_subtree(stay);
    // Removing the last child leaves mid as an empty folder whose own totals go to zero.
    EXPECT_FALSE(tree.node_record(mid)->has_children);
    EXPECT_EQ(totals(tree, mid), (Totals{0, 0, 0}));
    EXPECT_EQ(test::check_invariants(tree, false), "");
    t.remove("top/mid/gone").remove("top/mid/file").remove("top/mid/stay");
    // Once the disk matches what was removed, the tree must equal a fresh scan.
    EXPECT_EQ(test::facts_by_path(tree), test::facts_by_path(scan(t.root())));
}

TEST(Remove, RootRemovedAndStaleItemsChangeNothing) {
    TempTree t;
    t.file("d/e/f", 3).file("g", 4);
    ScanTree tree = scan(t.root());
    const NodeId d = at(tree, "d"), e = at(tree, "d/e"), f = at(tree, "d/e/f");
    tree.remove_subtree(d);
    const std::string before = snapshot(tree);
    // The root, ids already freed with d, an id past the end and kNoNode all leave the tree
    // exactly as it was.
    for (NodeId id : {NodeId{0}, d, e, f, static_cast<NodeId>(tree.arena_size()), kNoNode}) {
        tree.remove_subtree(id);
        EXPECT_EQ(snapshot(tree), before) << id;
    }
}

TEST(Rename, MovesTheItemToItsNewPlace) {
    TempTree t;
    t.file("dir/c", 5).file("dir/b", 5).file("dir/big", 9);
    ScanTree tree = scan(t.root());
    const NodeId dir = at(tree, "dir"), b = at(tree, "dir/b");
    t.rename("dir/b", "dir/d");
    tree.set_node_name(b, "d");
    std::vector<std::string> order;
    for (NodeId c : tree.children(dir)) order.emplace_back(tree.name(c));
    // b and c are both 5 bytes, so renaming b to d moves it behind c; equal sizes fall back to
    // name order.
    EXPECT_EQ(order, (std::vector<std::string>{"big", "c", "d"}));
    EXPECT_EQ(tree.node_record(b)->name, "d");
    EXPECT_EQ(tree.path_of(b), t.path("dir/d"));
    // A rename changes only the name, never any totals.
    EXPECT_EQ(totals(tree, dir), (Totals{19, 3, 0}));
    // Renaming a folder carries everything below it along.
    const NodeId a = at(tree, "dir/c");
    t.rename("dir", "renamed");
    tree.set_node_name(dir, "renamed");
    // Paths are built through the parent chain, so renaming dir changes the path of c beneath it
    // without touching c.
    EXPECT_EQ(tree.path_of(a), t.path("renamed/c"));
    EXPECT_EQ(test::check_invariants(tree, false), "");
}

TEST(AddToAncestors, ClampsAtZeroAndLeavesTheNodeItself) {
    TempTree t;
    t.file("a/b/c", 10).file("a/x", 3);
    ScanTree tree = scan(t.root());
    const NodeId a = at(tree, "a"), b = at(tree, "a/b"), c = at(tree, "a/b/c");
    const Delta huge = -(static_cast<Delta>(UINT64_MAX));
    tree.add_to_ancestors(c, huge, huge, huge);
    // Only the ancestors change; the node passed in keeps its own totals.
    EXPECT_EQ(totals(tree, c), (Totals{10, 1, 0}));
    // A drop larger than any total stops each ancestor at zero instead of wrapping past it.
    for (NodeId id : {b, a, NodeId{0}}) EXPECT_EQ(totals(tree, id), (Totals{0, 0, 0})) << id;
    // A partly larger delta: the root ends at 0, not at a wrapped-around value.
    tree.add_to_ancestors(b, 5, 2, 1);
    EXPECT_EQ(totals(tree, a), (Totals{5, 2, 1}));
    tree.add_to_ancestors(b, -7, -3, -2);
    // Subtracting 7, 3 and 2 from 5, 2 and 1 stops at zero on every field.
    EXPECT_EQ(totals(tree, a), (Totals{0, 0, 0}));
    EXPECT_EQ(totals(tree, 0), (Totals{0, 0, 0}));
    // The root has no ancestors.
    tree.add_to_ancestors(0, 100, 100, 100);
    EXPECT_EQ(totals(tree, 0), (Totals{0, 0, 0}));
}

}  // namespace
}  // namespace qd::scan
