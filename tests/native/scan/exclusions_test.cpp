// What a scan leaves out: the pattern rules, the items left out shown but counted nowhere,
// rescans that keep the same options, and staying on one file system.

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <sstream>

#include "commands/json_writer.h"
#include "history/interchange.h"
#include "history/snapshot.h"
#include "scan/exclusions.h"
#include "scan/tree.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

using scan::ExclusionRules;
using scan::NameCase;

// Windows listings carry each file's length; listings here give names and kinds only.
#ifdef _WIN32
constexpr bool kListingGivesSizes = true;
#else
constexpr bool kListingGivesSizes = false;
#endif

ExclusionRules rules_of(std::vector<std::string> patterns, NameCase names = NameCase::Sensitive) {
    auto r = ExclusionRules::compile(patterns, names);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? std::move(*r) : ExclusionRules{};
}

TEST(ExclusionRules, MatchPathsBelowTheScannedFolder) {
    struct Case {
        std::vector<std::string> patterns;
        std::string path;
        bool is_dir;
        bool excluded;
    };
    const std::vector<Case> cases = {
        // A name alone matches at any depth, a file or a folder.
        {{"*.tmp"}, "a.tmp", false, true},
        {{"*.tmp"}, "x/y/a.tmp", false, true},
        {{"*.tmp"}, "a.tmp.keep", false, false},
        {{"*.tmp"}, "x.tmp/inner", false, false},  // the folder's own test comes when it is met
        {{"node_modules"}, "src/node_modules", true, true},
        // A trailing slash: folders only.
        {{"node_modules/"}, "a/node_modules", true, true},
        {{"node_modules/"}, "a/node_modules", false, false},
        // A leading or inner slash anchors to the scanned folder.
        {{"/proc"}, "proc", true, true},
        {{"/proc"}, "srv/proc", true, false},
        {{"build/out"}, "build/out", true, true},
        {{"build/out"}, "x/build/out", true, false},
        // * and ? stay within one name.
        {{"/*.log"}, "a.log", false, true},
        {{"/*.log"}, "d/a.log", false, false},
        {{"a?c"}, "abc", false, true},
        {{"a?c"}, "a/c", false, false},
        // ** spans folders, none included.
        {{"**/.cache"}, ".cache", true, true},
        {{"**/.cache"}, "home/u/.cache", true, true},
        {{"logs/**"}, "logs/a/b.txt", false, true},
        {{"logs/**"}, "logs", true, false},
        {{"a/**/z"}, "a/z", true, true},
        {{"a/**/z"}, "a/b/c/z", true, true},
        {{"a/**/z"}, "b/a/z", true, false},
        // Sets, negated sets (never the separator), and an escaped character.
        {{"[ab].txt"}, "b.txt", false, true},
        {{"[!ab].txt"}, "c.txt", false, true},
        {{"[!ab].txt"}, "a.txt", false, false},
        {{"\\*star"}, "*star", false, true},
        {{"\\*star"}, "xstar", false, false},
        // Negation: the last pattern that applies decides.
        {{"*.tmp", "!keep.tmp"}, "keep.tmp", false, false},
        {{"*.tmp", "!keep.tmp"}, "drop.tmp", false, true},
        {{"!keep.tmp", "*.tmp"}, "keep.tmp", false, true},
        {{"*", "!*/"}, "folder", true, false},  // folders taken back in, files still out
        {{"*", "!*/"}, "file", false, true},
        // Comments and empty lines are not patterns; regex characters are plain ones.
        {{"# *.tmp", ""}, "a.tmp", false, false},
        {{"a+b(1).txt"}, "a+b(1).txt", false, true},
        {{"a+b(1).txt"}, "aab1.txt", false, false},
        {{"ünï*"}, "x/ünïcode", false, true},
        // Names and paths together: a name's pattern still matches at any depth.
        {{"*.tmp", "/proc"}, "x/y/a.tmp", false, true},
        {{"*.tmp", "/proc"}, "proc", true, true},
        {{"*.tmp", "/proc"}, "x/proc", true, false},
        {{"*.tmp", "!/keep.tmp"}, "keep.tmp", false, false},
        {{"*.tmp", "!/keep.tmp"}, "d/keep.tmp", false, true},
        {{"**"}, "a/b", false, true},
        // A name is first looked at for each pattern's plain run: with or without one, the same.
        {{"nomatch*.zzz"}, "x/nomatch.zzz", false, true},
        {{"nomatch*.zzz"}, "x/nomatc.zzz", false, false},
        {{"cache", "*.o"}, "d/x.o", false, true},
        {{"cache", "*.o"}, "d/cach", true, false},
        {{"*.tmp", "[ab]"}, "a", false, true},
    };
    for (const Case& c : cases) {
        const ExclusionRules r = rules_of(c.patterns);
        const auto where = [&] {
            return "patterns " + ::testing::PrintToString(c.patterns) + " on " + c.path + (c.is_dir ? "/" : "");
        };
        EXPECT_EQ(r.excluded(c.path, c.is_dir), c.excluded) << where();
        // Where no pattern needs the path, the walk matches the name alone: the same answer.
        const bool named = std::ranges::none_of(c.patterns, [](const std::string& p) {
            const std::string_view v = std::string_view(p).substr(0, p.find_last_not_of('/') + 1);
            return v.find('/') != std::string_view::npos;
        });
        EXPECT_EQ(r.needs_path(), !named) << where();
        if (named) {
            EXPECT_EQ(r.excluded_name(c.path.substr(c.path.rfind('/') + 1), c.is_dir), c.excluded) << where();
        }
    }
}

TEST(ExclusionRules, LetterCaseFollowsThePlatformsNames) {
    const ExclusionRules exact = rules_of({"Build/", "*.TMP"}, NameCase::Sensitive);
    const ExclusionRules folded = rules_of({"Build/", "*.TMP"}, NameCase::Insensitive);
    EXPECT_FALSE(exact.excluded("build", true));
    EXPECT_FALSE(exact.excluded("a.tmp", false));
    EXPECT_TRUE(exact.excluded("Build", true));
    EXPECT_TRUE(folded.excluded("build", true));
    EXPECT_TRUE(folded.excluded("x/a.tmp", false));
    // Where only names are matched, letter case is folded before the plain runs are looked for.
    EXPECT_TRUE(folded.excluded_name("A.Tmp", false));
    EXPECT_TRUE(folded.excluded_name("BUILD", true));
    EXPECT_FALSE(folded.excluded_name("BUILD", false));
    EXPECT_TRUE(rules_of({"Ünï*"}, NameCase::Insensitive).excluded_name("Ünïcode", false));
    EXPECT_EQ(folded.count(), 2u);
}

TEST(ExclusionRules, ABadPatternIsRefusedWithThePositionAtFault) {
    struct Case {
        std::string pattern;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"ab[cd", "\"[\" has no closing \"]\" at position 3"},
        {"x/[a/b]", "\"/\" inside \"[...]\" at position 5"},
        {"abc\\", "has nothing after it at position 4"},
        {"[z-a]", "is not a valid set at position 1"},
        {"!/", "no name is left to match at position 2"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> patterns = {"*.ok", c.pattern};
        auto r = ExclusionRules::compile(patterns, NameCase::Sensitive);
        ASSERT_FALSE(r.has_value()) << c.pattern;
        EXPECT_NE(r.error().find("\"" + c.pattern + "\""), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    }
}

std::shared_ptr<const scan::WalkRules> walk_rules(std::vector<std::string> patterns, bool one_fs = false) {
    auto r = scan::WalkRules::make({std::move(patterns), one_fs}, NameCase::Sensitive);
    EXPECT_TRUE(r.has_value());
    return *r;
}

scan::ScanTree scan_with(const std::string& path, std::shared_ptr<const scan::WalkRules> rules) {
    scan::Progress p;
    auto t = scan::scan_folder(path, p, std::move(rules));
    if (!t) throw std::runtime_error("scan failed");
    return std::move(*t);
}

// A project folder with what such folders are usually scanned without.
void make_project(test::TempTree& t) {
    t.file("keep.txt", 5)
        .file("a.tmp", 10)
        .file("node_modules/x.js", 100)
        .file("proc/p", 1)
        .file("src/main.c", 20)
        .file("src/b.tmp", 7)
        .file("src/node_modules/y.js", 50)
        .file("src/proc/q", 2)
        .file("src/.cache/z", 3)
        .dir("src/empty");
}

TEST(ExcludedScan, ItemsLeftOutAreRowsThatNoTotalCounts) {
    test::TempTree t;
    make_project(t);
    for (int pool : {1, 4}) {
        SCOPED_TRACE(test::pool_name(pool));
        const scan::ScanTree tree = test::in_pool(pool, [&] {
            return scan_with(t.root(), walk_rules({"node_modules/", "*.tmp", "/proc", "**/.cache"}));
        });
        EXPECT_EQ(test::check_invariants(tree, true), "");
        const scan::Node root = tree.node(0);
        // keep.txt, src/main.c and src/proc/q: the anchored /proc leaves src/proc alone.
        EXPECT_EQ(root.size, 5u + 20 + 2);
        EXPECT_EQ(root.files, 3u);
        EXPECT_EQ(root.dirs, 3u);  // src, src/proc, src/empty
        for (const char* rel : {"a.tmp", "node_modules", "proc", "src/b.tmp", "src/node_modules", "src/.cache"}) {
            const auto id = test::find(tree, rel);
            ASSERT_TRUE(id) << rel;
            const scan::Node n = tree.node(*id);
            EXPECT_TRUE(n.excluded()) << rel;
            EXPECT_EQ(n.child_count, 0u) << rel;  // not walked
            const auto rec = tree.node_record(*id);
            EXPECT_TRUE(rec->excluded);
            const bool file = std::string_view(rel).ends_with(".tmp");
            if (kListingGivesSizes && file)
                EXPECT_EQ(rec->excluded_size, std::string_view(rel) == "a.tmp" ? 10u : 7u) << rel;
            else
                EXPECT_FALSE(rec->excluded_size) << rel;
        }
        for (const char* rel : {"keep.txt", "src/proc/q", "src/empty"})
            EXPECT_FALSE(tree.node(*test::find(tree, rel)).excluded()) << rel;
        const auto rec = tree.node_record(0);
        EXPECT_EQ(rec->excluded_items, 6u);
        const std::uint64_t known = kListingGivesSizes ? 17 : 0;
        EXPECT_EQ(rec->excluded_bytes, known);
        const std::string json = commands::node_record_json(*rec);
        EXPECT_NE(json.find(",\"excludedItems\":6,\"excludedBytes\":" + std::to_string(known) + ",\"excludePatterns\":4}"),
                  std::string::npos)
            << json;
        const std::string row = commands::node_record_json(*tree.node_record(*test::find(tree, "src/node_modules")));
        EXPECT_NE(row.find(",\"excluded\":true}"), std::string::npos) << row;
    }
}

TEST(ExcludedScan, AScanWithoutOptionsCountsEverythingAndMarksNothing) {
    test::TempTree t;
    make_project(t);
    const scan::ScanTree tree = scan_with(t.root(), nullptr);
    EXPECT_EQ(tree.node(0).size, 5u + 10 + 100 + 1 + 20 + 7 + 50 + 2 + 3);
    const auto rec = tree.node_record(0);
    EXPECT_FALSE(rec->excluded_items);
    EXPECT_EQ(commands::node_record_json(*rec).find("xcluded"), std::string::npos);
}

TEST(ExcludedScan, TheChosenFolderIsScannedEvenWhenAPatternNamesIt) {
    test::TempTree t;
    make_project(t);
    const scan::ScanTree tree = scan_with(t.path("node_modules"), walk_rules({"node_modules/", "/x.js", "x.js/"}));
    // The folder itself is never matched; "/x.js" anchors to it, "x.js/" wants a folder.
    EXPECT_EQ(tree.node(0).size, 0u);
    EXPECT_TRUE(tree.node(*test::find(tree, "x.js")).excluded());
    const scan::ScanTree plain = scan_with(t.path("node_modules"), walk_rules({"node_modules/", "x.js/"}));
    EXPECT_EQ(plain.node(0).size, 100u);
    EXPECT_EQ(plain.node(0).files, 1u);
}

TEST(ExcludedScan, RescansAndRemovalsKeepTheOptionsAndTheTotals) {
    test::TempTree t;
    make_project(t);
    scan::ScanTree tree = scan_with(t.root(), walk_rules({"node_modules/", "*.tmp", "src/proc/"}));
    const scan::NodeId src = *test::find(tree, "src");
    const std::uint64_t before = tree.node(0).size;
    // New items below: one the patterns leave out (anchored from the scanned folder, not from
    // the rescanned one), one they do not.
    t.file("src/c.tmp", 1000).file("src/d.c", 4).file("src/proc/r", 9);
    scan::Progress p;
    ASSERT_TRUE(tree.rescan_subtree(src, p));
    EXPECT_EQ(test::check_invariants(tree, false), "");
    EXPECT_EQ(tree.node(0).size, before + 4);
    EXPECT_TRUE(tree.node(*test::find(tree, "src/c.tmp")).excluded());
    EXPECT_TRUE(tree.node(*test::find(tree, "src/proc")).excluded());
    // a.tmp, node_modules, src/b.tmp, src/c.tmp, src/node_modules, src/proc
    EXPECT_EQ(tree.node_record(0)->excluded_items, 6u);
    // A folder left out stays out: rescanning it is refused.
    EXPECT_FALSE(tree.rescan_subtree(*test::find(tree, "node_modules"), p));
    // Taking away an excluded folder leaves every count as it was.
    const scan::Node root = tree.node(0);
    tree.remove_subtree(*test::find(tree, "src/node_modules"));
    EXPECT_EQ(test::check_invariants(tree, false), "");
    EXPECT_EQ(tree.node(0).dirs, root.dirs);
    EXPECT_EQ(tree.node(0).files, root.files);
    EXPECT_EQ(tree.node_record(0)->excluded_items, 5u);
    EXPECT_EQ(tree.node(0).size, before + 4);
}

TEST(ExcludedScan, SavedScansKeepTheOptionsAndExportsMarkWhatWasLeftOut) {
    test::TempTree t;
    make_project(t);
    const scan::ScanTree tree = scan_with(t.root(), walk_rules({"node_modules/", "*.tmp"}, true));
    std::stringstream saved;
    ASSERT_TRUE(history::write_snapshot(saved, tree, history::info_for(tree, 1000)));
    auto back = history::read_snapshot(saved.str());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->info.options,
              (std::vector<std::string>{"--exclude=node_modules/", "--exclude=*.tmp", "--one-file-system"}));
    // What was read comes back with its totals; what was left out is not kept.
    EXPECT_EQ(test::check_invariants(back->tree, false), "");
    EXPECT_EQ(back->tree.node(0).size, tree.node(0).size);
    EXPECT_EQ(back->tree.node(0).files, tree.node(0).files);
    EXPECT_EQ(back->tree.node(0).dirs, tree.node(0).dirs);
    EXPECT_FALSE(test::find(back->tree, "src/node_modules"));
    std::stringstream exported;
    ASSERT_TRUE(history::write_export_json(exported, tree, history::info_for(tree, 1000)));
    EXPECT_NE(exported.str().find("{\"name\":\"node_modules\",\"excluded\":\"pattern\"}"), std::string::npos);
    auto read = history::read_export_json(exported);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->tree.node(0).size, tree.node(0).size);
    EXPECT_EQ(read->tree.node(0).dirs, tree.node(0).dirs);
}

}  // namespace
}  // namespace qd
