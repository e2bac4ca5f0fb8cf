// Random folder trees changed at random on disk, each change followed in the tree by a rescan,
// a removal or a rename; after every step the tree must hold all its invariants and match a
// fresh scan of the disk. QD_RANDOM_SEED=<n> replays one seed.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/path.h"
#include "scan/tree.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

// Drives one seeded run: it builds random items under a temporary folder, scans them into tree_,
// then takes up to 40 random steps that change the disk and the tree alike and calls verify after
// each. Every random choice comes from rng_, seeded by the constructor.
class RandomTree {
public:
    RandomTree(std::uint64_t seed, int pool) : rng_(seed), pool_(pool) {}

    void run() {
        build_on_disk(300);
        tree_ = scan_now();
        verify("initial scan", true);
        // The loop ends at the first failed assertion, so a broken tree is not changed further and
        // the first failure's trace stays the one reported.
        for (int step = 0; step < 40 && !::testing::Test::HasFailure(); ++step) {
            // pick(4) gives 0 to 3: cases 0 and 1 make rescans about half of the steps, and
            // removals and renames about a quarter each.
            switch (pick(4)) {
                case 0:
                case 1: rescan_step(step); break;
                case 2: remove_step(step); break;
                default: rename_step(step); break;
            }
        }
    }

private:
    // Uniform over 0 to n - 1, so n must be at least 1. Every caller passes a size it has checked
    // or knows to be non-empty.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // True for the picks 0 to percent - 1 out of 0 to 99; for example, chance(30) is true for 30
    // of the 100 values.
    bool chance(int percent) { return pick(100) < static_cast<std::size_t>(percent); }

    std::uint64_t random_size() {
        static constexpr std::uint64_t kCommon[] = {0, 1, 5, 10, 100, 4096};
        // Six times in ten it is one of the six common sizes, so equal sizes recur; otherwise it
        // is any size from 0 to 99,999.
        return chance(60) ? kCommon[pick(std::size(kCommon))] : pick(100000);
    }

    // Short names from a small alphabet, so equal sizes meet equal prefixes and case pairs;
    // now and then bytes that are not UTF-8.
    std::string random_name() {
        static constexpr char kLetters[] = "aAbB_.";
        std::string n;
        const std::size_t len = 1 + pick(3);
        // sizeof counts the array's terminating zero, so the minus one keeps picks on the six
        // letters. Names have one to three characters.
        for (std::size_t i = 0; i < len; ++i) n.push_back(kLetters[pick(sizeof kLetters - 1)]);
        // "." and ".." name the folder itself and its parent, so they cannot be created as new
        // entries.
        if (n == "." || n == "..") n = "dot";
        // In 8 of 100 names, one byte from 0x80 to 0xFF is inserted at any position, the end
        // included.
        if (chance(8)) n.insert(pick(n.size() + 1), 1, static_cast<char>(0x80 + pick(0x80)));
        return n;
    }

    static bool exists(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }

    // Draws names until one is free. lstat counts a dangling symlink as taken, since its name
    // exists even when its target does not.
    std::string fresh_path_in(const std::string& folder) {
        for (;;) {
            const std::string p = platform::path::join(folder, random_name());
            if (!exists(p)) return p;
        }
    }

    static void make_file(const std::string& path, std::uint64_t size) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        // ftruncate gives the file its size without writing any bytes.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << path;
        ::close(fd);
    }

    void add_items(std::vector<std::string>& folders, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string& in = folders[pick(folders.size())];
            const std::string p = fresh_path_in(in);
            // Kinds 0 to 5 make a file (60%), 6 to 8 a folder (30%) and 9 a symlink (10%) to a
            // known folder. New folders join the list, so later items can nest inside them.
            const std::size_t kind = pick(10);
            if (kind < 6) {
                make_file(p, random_size());
            } else if (kind < 9) {
                ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
                folders.push_back(p);
            } else {
                ASSERT_EQ(::symlink(folders[pick(folders.size())].c_str(), p.c_str()), 0) << p;
            }
        }
    }

    void build_on_disk(int count) {
        // The root is the only starting folder, so every item lies at or below it.
        std::vector<std::string> folders{disk_.root()};
        add_items(folders, count);
    }

    ScanTree scan_now() {
        Progress p;
        auto t = test::in_pool(pool_, [&] { return scan_folder(disk_.root(), p); });
        if (!t) throw std::runtime_error("scan failed");
        return std::move(*t);
    }

    void verify(const std::string& what, bool fresh) {
        SCOPED_TRACE(what);
        // fresh tells check_invariants whether the tree comes straight from a scan. Then the tree
        // must equal a new scan of the disk, compared path by path.
        ASSERT_EQ(test::check_invariants(tree_, fresh), "");
        const ScanTree disk = scan_now();
        ASSERT_EQ(test::facts_by_path(tree_), test::facts_by_path(disk));
    }

    // Walks depth-first from below through tree_.children. folders_only keeps only directories,
    // and with_root decides whether below itself is listed. For example, live_nodes(false, false)
    // lists every node except root 0.
    std::vector<NodeId> live_nodes(bool folders_only, bool with_root, NodeId below = 0) {
        std::vector<NodeId> out;
        std::vector<NodeId> stack{below};
        while (!stack.empty()) {
            const NodeId id = stack.back();
            stack.pop_back();
            const Node& n = tree_.node(id);
            if ((!folders_only || n.is_dir()) && (with_root || id != below)) out.push_back(id);
            for (NodeId c : tree_.children(id)) stack.push_back(c);
        }
        return out;
    }

    void rescan_step(int step) {
        const auto folders = live_nodes(true, true);
        const NodeId f = folders[pick(folders.size())];
        const std::string fpath = *tree_.path_of(f);
        std::string done;
        // Zero to three changes, all at or below folder f.
        const int changes = static_cast<int>(pick(4));  // 0: rescan of an unchanged folder
        for (int i = 0; i < changes; ++i) {
            const auto inside = live_nodes(false, true, f);
            // inside includes f itself, so a change can target f; items are then added to it, but
            // it is never removed.
            const NodeId target = inside[pick(inside.size())];
            const std::string p = *tree_.path_of(target);
            if (!exists(p)) continue;  // already removed by an earlier change of this step
            const bool is_dir = tree_.node(target).is_dir();
            // An earlier change of this step may have put a folder where the tree still has a file.
            if (std::filesystem::is_directory(std::filesystem::symlink_status(p)) != is_dir) continue;
            if (is_dir) {
                if (target != f && chance(30)) {
                    std::filesystem::remove_all(p);
                    done += " removed folder";
                } else {
                    // The list holds only p, so the new items land in p or in folders made by the
                    // same call.
                    std::vector<std::string> folders_here{p};
                    add_items(folders_here, 1 + static_cast<int>(pick(5)));
                    done += " added items";
                }
            } else if (chance(50)) {
                ASSERT_EQ(::unlink(p.c_str()), 0);
                done += " removed file";
            } else {
                ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(random_size())), 0);
                done += " resized file";
            }
        }
        Progress progress;
        // Rescanning f alone must bring the tree up to the disk's state. verify then passes false,
        // since the tree is no longer a fresh scan.
        const auto r = test::in_pool(pool_, [&] { return tree_.rescan_subtree(f, progress); });
        ASSERT_TRUE(r.has_value()) << "rescan of " << fpath;
        verify("step " + std::to_string(step) + ": rescan of " + fpath + done, false);
    }

    void remove_step(int step) {
        // The root is left out, so this step never removes the scanned folder; a tree with nothing
        // but the root skips the step.
        const auto all = live_nodes(false, false);
        if (all.empty()) return;
        const NodeId id = all[pick(all.size())];
        const std::string p = *tree_.path_of(id);
        // The nodes below are collected before the removal, so their ids are still at hand for the
        // second removal.
        const auto below = live_nodes(false, false, id);
        std::filesystem::remove_all(p);
        tree_.remove_subtree(id);
        verify("step " + std::to_string(step) + ": removal of " + p, false);
        // Removing it again, or anything below it, changes nothing.
        tree_.remove_subtree(id);
        if (!below.empty()) tree_.remove_subtree(below[pick(below.size())]);
        verify("step " + std::to_string(step) + ": second removal below " + p, false);
    }

    void rename_step(int step) {
        const auto all = live_nodes(false, false);
        if (all.empty()) return;
        const NodeId id = all[pick(all.size())];
        const std::string from = *tree_.path_of(id);
        const std::string parent = *tree_.path_of(tree_.node(id).parent);
        // The new name is taken in the same parent, so only the last part of the path changes; the
        // text after the final '/' becomes the node's name.
        const std::string to = fresh_path_in(parent);
        ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
        tree_.set_node_name(id, to.substr(to.rfind('/') + 1));
        ASSERT_EQ(tree_.path_of(id), to);
        verify("step " + std::to_string(step) + ": rename of " + from + " to " + to, false);
    }

    std::mt19937_64 rng_;
    int pool_;
    test::TempTree disk_;
    ScanTree tree_;
};

TEST(RandomTree, ChangesKeepEveryInvariant) {
    // Four fixed seeds plus one from random_device, unless QD_RANDOM_SEED is set and not empty, in
    // which case that seed runs alone.
    std::vector<std::uint64_t> seeds{1, 2, 3, 4};
    if (const char* s = std::getenv("QD_RANDOM_SEED"); s && *s) {
        seeds = {std::strtoull(s, nullptr, 10)};
    } else {
        seeds.push_back(std::random_device{}());
    }
    for (const std::uint64_t seed : seeds) {
        // Odd seeds run with a pool of 1 and even seeds with tbb::task_arena::automatic, so both
        // settings are exercised.
        const int pool = seed % 2 ? 1 : tbb::task_arena::automatic;
        SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with QD_RANDOM_SEED=" +
                     std::to_string(seed) + "), pool " + test::pool_name(pool));
        RandomTree(seed, pool).run();
        // Stops at the first failing seed, so its trace is the one reported.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace qd::scan
