// The treemap layout over real scanned folders: its invariants over random trees (areas in
// proportion to sizes, children inside their folders, siblings apart, rows near square, tiny
// items folded into their folder), the type groups, and the commands that answer it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "commands/treemap_commands.h"
#include "scan/treemap.h"
#include "support/item_fixture.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

using test::TempTree;

// Scans the temporary tree's root with a fresh Progress and moves the tree out of the result; the
// has_value check reports a failed scan against the test that called it.
ScanTree scan_tree(const TempTree& t) {
    Progress p;
    auto tree = scan_folder(t.root(), p);
    EXPECT_TRUE(tree.has_value());
    return std::move(*tree);
}

// The cases pin the rule. Extensions match whatever their ASCII case (MKV, JPEG, EXE). The name
// backup.tar.gz is expected in Archives. A name that is only an extension (".iso"), one ending in
// a dot, or one with none is Other. "appimages" is not "AppImage", so a longer extension does not
// match. "mÄv" is not folded onto "mkv". A non-ASCII stem still lets ".jpg" count.
TEST(TypeGroups, ByTheExtensionRuleOfTheLists) {
    struct Case {
        const char* name;
        TypeGroup group;
    };
    for (const Case c : {Case{"film.MKV", TypeGroup::Video}, Case{"song.flac", TypeGroup::Audio},
                         Case{"photo.JPEG", TypeGroup::Images}, Case{"backup.tar.gz", TypeGroup::Archives},
                         Case{"notes.txt", TypeGroup::Documents}, Case{"app.log", TypeGroup::Documents},
                         Case{"main.cpp", TypeGroup::Code}, Case{"index.ts", TypeGroup::Code},
                         Case{"libz.so", TypeGroup::Executables}, Case{"setup.EXE", TypeGroup::Executables},
                         Case{"debian.iso", TypeGroup::DiskImages}, Case{"disk.vmdk", TypeGroup::DiskImages},
                         Case{".iso", TypeGroup::Other}, Case{"Makefile", TypeGroup::Other},
                         Case{"trailing.", TypeGroup::Other}, Case{"data.unknownext", TypeGroup::Other},
                         Case{"tool.AppImage", TypeGroup::Executables}, Case{"tool.appimages", TypeGroup::Other},
                         Case{"clip.m\u00c4v", TypeGroup::Other}, Case{"\u00e9t\u00e9.jpg", TypeGroup::Images}}) {
        // Names the failing case in the assertion's message, since the loop runs every case under
        // one test.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(type_group_of_name(c.name), c.group);
    }
}

// Checks every invariant of one layout against the tree; returns what is wrong ("" when none).
std::string check_layout(const ScanTree& tree, NodeId root, const TreemapArea& area, SizeOf size_of,
                         const std::vector<TreemapRect>& rects, double* weighted_aspect = nullptr) {
    // Problems are gathered rather than returned at the first, so one call reports every broken
    // invariant of a layout.
    std::ostringstream bad;
    // Returns early because everything below reads rects[0].
    if (rects.empty()) return "no rectangles";
    const TreemapRect& r0 = rects[0];
    // The root must be index 0 with kNoParent, sit at the origin and fill the area to within 1e-3
    // on each side.
    if (r0.id != root || r0.parent != TreemapRect::kNoParent || r0.x != 0 || r0.y != 0 ||
        std::abs(r0.w - area.width) > 1e-3 || std::abs(r0.h - area.height) > 1e-3)
        bad << "the root is not first or not the whole area\n";
    // The edge tolerance grows with the larger side: a 1920 by 600 area allows 1.92 pixels, a 1 by
    // 1 area allows 0.001.
    const double eps = 1e-3 * std::max(area.width, area.height);
    // Built in the single pass below; the second loop reads it to know which rectangles each
    // folder's rectangle holds.
    std::map<std::uint32_t, std::vector<std::uint32_t>> kids;  // rectangle index -> children's indexes
    for (std::uint32_t i = 1; i < rects.size(); ++i) {
        const TreemapRect& r = rects[i];
        // A folder's rectangle must come earlier in the list. This also keeps rects[r.parent] in
        // range, and the continue skips the checks that would read that parent.
        if (r.parent >= i) {
            bad << "rect " << i << " comes before its folder\n";
            continue;
        }
        const TreemapRect& p = rects[r.parent];
        // is_live is checked first so a removed node is never read; the node's parent in the tree
        // must be the node of the enclosing rectangle.
        if (!tree.is_live(r.id) || tree.node(r.id).parent != p.id) bad << "rect " << i << " is not in its folder's rect\n";
        if (r.depth != p.depth + 1) bad << "rect " << i << " depth " << r.depth << "\n";
        if (r.x < p.x - eps || r.y < p.y - eps || r.x + r.w > p.x + p.w + eps || r.y + r.h > p.y + p.h + eps)
            bad << "rect " << i << " sticks out of its folder\n";
        // Folders are always the Folder group; files take the group of their name, the same rule
        // the TypeGroups test pins.
        const TypeGroup want = tree.node(r.id).is_dir() ? TypeGroup::Folder : type_group_of_name(tree.name(r.id));
        if (r.group != want) bad << "rect " << i << " has the wrong group\n";
        kids[r.parent].push_back(i);
    }
    double aspect_sum = 0, aspect_weight = 0;
    // Every rectangle is taken as a possible folder; for a file, both its laid children and its
    // tree children are empty, so nothing is checked.
    for (std::uint32_t pi = 0; pi < rects.size(); ++pi) {
        const TreemapRect& p = rects[pi];
        const Node& folder = tree.node(p.id);
        const std::vector<std::uint32_t>& mine = kids[pi];
        std::uint64_t sum = 0;
        for (const NodeId c : tree.children(p.id)) sum += size_of(tree.node(c));
        // Taking the larger of the folder's own measure and its children's sum keeps the shares
        // within the folder's area. With children of 600 and 400 under a 1000 folder in 100 by
        // 100, they want 6000 and 4000 square pixels.
        const double total = static_cast<double>(std::max(size_of(folder), sum));
        const double parea = static_cast<double>(p.w) * p.h;
        // Exactly the children big enough are laid out, each with its share of the folder.
        std::map<NodeId, std::uint32_t> laid;
        // Maps each laid child's node to its rectangle index, so children the layout folded away
        // are found missing.
        for (const std::uint32_t k : mine) laid[rects[k].id] = k;
        double laid_area = 0;
        for (const NodeId c : tree.children(p.id)) {
            const double want = parea * static_cast<double>(size_of(tree.node(c))) / total;
            const auto it = laid.find(c);
            // A child is big when its measure is not zero and its ideal area reaches min_area;
            // zero-sized children are never expected as rectangles.
            const bool big = size_of(tree.node(c)) > 0 && want >= area.min_area;
            // A folder with children but no laid rectangles has folded its whole content. That is
            // wrong only if some child clearly clears the minimum, by 0.1 percent, which leaves
            // room for rounding at the boundary.
            if (mine.empty() && folder.child_count > 0) {
                if (big && want >= area.min_area * 1.001) bad << "folder rect " << pi << " left a big child out\n";
                continue;
            }
            // Being big must match being laid, except when the ideal area lies within a millionth
            // of the minimum, where rounding may go either way.
            if (big != (it != laid.end()) && std::abs(want - area.min_area) > 1e-6 * area.min_area)
                bad << "child " << tree.name(c) << " of rect " << pi << (big ? " is folded though big\n" : " is laid though tiny\n");
            if (it == laid.end()) continue;
            const TreemapRect& r = rects[it->second];
            const double got = static_cast<double>(r.w) * r.h;
            laid_area += got;
            // Areas may miss by 0.1 percent plus 0.01 square pixels: a 5000 share allows 5.01.
            if (std::abs(got - want) > 1e-3 * want + 1e-2) bad << "rect " << it->second << " area " << got << " for " << want << "\n";
            // Only folders with two or more laid children count toward the aspect. A lone child
            // simply takes its folder's shape. Each ratio is weighted by area and is at least 1: a
            // 40 by 10 rectangle counts 4.
            if (mine.size() > 1) {
                aspect_sum += got * std::max(r.w / r.h, r.h / r.w);
                aspect_weight += got;
            }
        }
        // Folded children are not in laid_area, so the laid ones may cover less than the folder
        // but never more.
        if (laid_area > parea * (1 + 1e-4) + 1e-2) bad << "children of rect " << pi << " cover more than it\n";
        // Siblings never overlap (beyond float rounding at shared edges).
        for (std::size_t a = 0; a < mine.size(); ++a)
            for (std::size_t b = a + 1; b < mine.size(); ++b) {
                const TreemapRect& u = rects[mine[a]];
                const TreemapRect& v = rects[mine[b]];
                // Overlap is the intersection's width and height; touching edges give about zero.
                // Only overlap beyond eps in both directions is an error.
                const double ox = std::min(u.x + u.w, v.x + v.w) - std::max(u.x, v.x);
                const double oy = std::min(u.y + u.h, v.y + v.h) - std::max(u.y, v.y);
                if (ox > eps && oy > eps) bad << "rects " << mine[a] << " and " << mine[b] << " overlap\n";
            }
    }
    // With no folder of two or more laid children, the aspect reported is 1.
    if (weighted_aspect) *weighted_aspect = aspect_weight > 0 ? aspect_sum / aspect_weight : 1;
    return bad.str();
}

// Builds a random folder tree from a seed, so each seed reproduces the same tree.
class RandomFolders {
public:
    explicit RandomFolders(std::uint64_t seed) : rng_(seed) {}

    void build(TempTree& t, const std::string& rel, int depth) {
        // The top level gets 6 to 15 entries so the map is never trivial; deeper folders get 0 to
        // 7, which allows empty folders.
        const std::size_t n = depth == 0 ? 6 + pick(10) : pick(8);
        for (std::size_t i = 0; i < n; ++i) {
            // Folders get extensions too, so a folder named like n2.mkv tests that folders stay in
            // the Folder group whatever their name.
            const std::string name = rel + (rel.empty() ? "" : "/") + "n" + std::to_string(i) + kExts[pick(std::size(kExts))];
            // One entry in three becomes a folder while depth is below 4, so the tree is at most
            // five levels deep.
            if (depth < 4 && pick(3) == 0) build(t.dir(name), name, depth + 1);
            else t.file(name, size());
        }
        // Now and then a crowd of tiny files, which must fold into their folder.
        if (pick(5) == 0) t.many_files(rel.empty() ? "crowd" : rel + "/crowd", 200, "t", [](std::size_t i) -> std::uint64_t { return 1 + i % 7; });
    }

private:
    // Uniform over [0, n-1]; n must not be zero.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // Sizes over ten orders of magnitude, zero included.
    std::uint64_t size() {
        // Zero, or a power of 100 from 1 to 10^10 times 1 to 9. For example, index 3 and
        // multiplier 5 give 50,000.
        static constexpr std::uint64_t kScale[] = {0, 1, 100, 10'000, 1'000'000, 100'000'000, 10'000'000'000};
        return kScale[pick(std::size(kScale))] * (1 + pick(9));
    }
    // The empty extension gives names with no dot, which fall in Other.
    static constexpr const char* kExts[] = {".mkv", ".log", ".iso", "", ".so", ".png"};
    std::mt19937_64 rng_;
};

TEST(TreemapLayout, HoldsItsInvariantsOverRandomTrees) {
    // A wide area, a square one, a minimum of 40 square pixels, a 7-pixel strip, and a single
    // pixel with a 0.01 minimum.
    const TreemapArea areas[] = {{1920, 600, 1}, {300, 300, 1}, {1100, 400, 40}, {7, 500, 1}, {1, 1, 0.01}};
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempTree t;
        RandomFolders(seed).build(t, "", 0);
        const ScanTree tree = scan_tree(t);
        for (const TreemapArea& area : areas) {
            SCOPED_TRACE(std::to_string(area.width) + "x" + std::to_string(area.height) + " min " + std::to_string(area.min_area));
            // Laid out with the default measure, which is why the check is given bytes_of.
            const auto rects = layout_treemap(tree, 0, area);
            double aspect = 0;
            EXPECT_EQ(check_layout(tree, 0, area, bytes_of, rects, &aspect), "");
            // Squarified rows keep rectangles near square on average; strips or slices would
            // not (the thin area forces slivers whatever the layout, so it is left out).
            if (area.width >= 300) {
                EXPECT_LT(aspect, 3.0);
            }
        }
    }
}

// Sixteen 1000-byte files share 160,000 square pixels, 10,000 each, which only a 4 by 4 grid of
// squares fits.
TEST(TreemapLayout, EqualItemsInASquareAreSquares) {
    TempTree t;
    t.many_files("", 16, "f", [](std::size_t) -> std::uint64_t { return 1000; });
    const ScanTree tree = scan_tree(t);
    const auto rects = layout_treemap(tree, 0, {400, 400, 1});
    // The root plus the sixteen files.
    ASSERT_EQ(rects.size(), 17u);
    for (std::size_t i = 1; i < rects.size(); ++i) {
        EXPECT_NEAR(rects[i].w, 100, 1e-3);
        EXPECT_NEAR(rects[i].h, 100, 1e-3);
    }
}

TEST(TreemapLayout, TinyItemsFoldIntoTheirFolderKeepingTheirArea) {
    TempTree t;
    t.file("big/huge.iso", 999'000).many_files("big", 1000, "tiny", [](std::size_t) -> std::uint64_t { return 1; });
    const ScanTree tree = scan_tree(t);
    // 100 x 100 pixels for 1,000,000 bytes: each 1-byte file would be 0.01 pixel.
    const auto rects = layout_treemap(tree, 0, {100, 100, 1});
    ASSERT_EQ(rects.size(), 3u);  // the root, "big", "huge.iso"; the thousand tiny files fold into "big"
    EXPECT_EQ(tree.name(rects[1].id), "big");
    EXPECT_EQ(tree.name(rects[2].id), "huge.iso");
    // huge.iso is 999,000 of 1,000,000 bytes of a 10,000-pixel map: 9990 square pixels. Each tiny
    // file would get 0.01, under the minimum of 1.
    EXPECT_NEAR(static_cast<double>(rects[2].w) * rects[2].h, 9990, 1e-2);
    // With a smaller minimum every one of them is laid out.
    EXPECT_EQ(layout_treemap(tree, 0, {100, 100, 0.005}).size(), 1003u);
}

// The measure decides the areas, not the bytes.
TEST(TreemapLayout, FollowsTheMeasureItIsGiven) {
    TempTree t;
    t.file("a/big", 1'000'000).file("a/small", 10).file("b/mid", 5000).file("b/other", 7);
    const ScanTree tree = scan_tree(t);
    // Every file counted as one: each file gets the same area, whatever its bytes.
    const SizeOf count = [](const Node& n) -> std::uint64_t { return n.is_dir() ? n.files : 1; };
    const TreemapArea area{200, 100, 1};
    const auto rects = layout_treemap(tree, 0, area, count);
    EXPECT_EQ(check_layout(tree, 0, area, count, rects), "");
    std::vector<double> file_areas;
    for (const TreemapRect& r : rects)
        if (!tree.node(r.id).is_dir()) file_areas.push_back(static_cast<double>(r.w) * r.h);
    ASSERT_EQ(file_areas.size(), 4u);
    // Four files of one each in 200 by 100 get 20,000 / 4 = 5000 square pixels each, although
    // their bytes range from 7 to a million.
    for (const double a : file_areas) EXPECT_NEAR(a, 5000, 1e-2);
}

TEST(TreemapLayout, EmptyAreasEmptyRootsRemovedItemsAndDeepChains) {
    TempTree t;
    t.file("keep/k", 300).file("gone/g", 700).dir("empty").chain("deep", 400, "d", 50);
    ScanTree tree = scan_tree(t);
    // A zero-width area gives no rectangles at all, not even the root.
    EXPECT_TRUE(layout_treemap(tree, 0, {0, 100, 1}).empty());
    NodeId empty = kNoNode, gone = kNoNode;
    for (const NodeId c : tree.children(0)) {
        if (tree.name(c) == "empty") empty = c;
        if (tree.name(c) == "gone") gone = c;
    }
    // A folder with nothing in it has nothing to share out, so it gives an empty layout.
    EXPECT_TRUE(layout_treemap(tree, empty, {100, 100, 1}).empty());

    // The layout after removing a subtree must pass every check and have no rectangle for the
    // removed folder.
    tree.remove_subtree(gone);
    const TreemapArea area{1000, 1000, 1};
    const auto rects = layout_treemap(tree, 0, area);
    EXPECT_EQ(check_layout(tree, 0, area, bytes_of, rects), "");
    EXPECT_TRUE(std::none_of(rects.begin(), rects.end(), [&](const TreemapRect& r) { return r.id == gone; }));
    // A chain 400 folders deep is laid out to its file, nested rectangles of equal size.
    EXPECT_EQ(rects.size(), 1u + 2u + 1u + 400u + 1u);  // root, keep + k, deep, the chain, its file
    // root 0, deep 1, the 400 chained folders 2 to 401, their file 402.
    EXPECT_EQ(std::max_element(rects.begin(), rects.end(), [](auto& a, auto& b) { return a.depth < b.depth; })->depth, 402);
}

}  // namespace
}  // namespace qd::scan

// ---- The commands --------------------------------------------------------------------------

namespace qd::test {
namespace {

using json = nlohmann::json;

// Registers the treemap commands on the fixture's table after the base SetUp, so every test calls
// them through the table.
class TreemapCommands : public ItemFixture {
protected:
    void SetUp() override {
        ItemFixture::SetUp();
        commands::register_treemap_commands(table);
    }
    // Adds width, height and minArea to the item arguments; the minimum defaults to 1 square
    // pixel.
    static std::string args(std::uint64_t g, std::uint32_t id, std::uint64_t w, std::uint64_t h, std::uint64_t min = 1) {
        return item_args(g, id, ",\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) +
                                    ",\"minArea\":" + std::to_string(min));
    }
    host::Reply map(std::uint64_t g, std::uint32_t id, std::uint64_t w = 400, std::uint64_t h = 200, std::uint64_t min = 1) {
        return call(table, "treemap", args(g, id, w, h, min));
    }
    host::Reply matches(std::uint64_t g, std::uint32_t id, const std::string& ext) {
        std::string a = args(g, id, 400, 200);
        // Inserts before the argument object's closing brace; json(ext).dump() quotes and escapes
        // the extension.
        a.insert(a.size() - 1, ",\"ext\":" + json(ext).dump());
        return call(table, "treemap_matches", a);
    }
};

// The reply every command gives for an unknown id, a generation other than the scanned one, or no
// scan at all.
const host::Reply kStale = std::unexpected(std::string("STALE"));

// Sizes add up to 10,000; six ids: root, media and four files.
TEST_F(TreemapCommands, AnswersParallelArraysOfWholePixelsThatTileTheirFolders) {
    tree.file("media/film.mkv", 6000).file("media/song.mp3", 2000).file("notes.TXT", 1500).file("x.log", 500);
    scan(3);
    const std::uint32_t media = id_of("media");
    const host::Reply r = map(3, 0);
    ASSERT_TRUE(r.has_value()) << r.error();
    const json m = json::parse(*r);
    EXPECT_EQ(m["generation"], 3);
    EXPECT_EQ(m["path"], tree.root());
    EXPECT_EQ(m["size"], 10000);
    EXPECT_EQ(m["crumbs"], json::parse(R"([{"id":0,"name":)" + json(tree.root()).dump() + "}]"));
    const std::size_t n = m["ids"].size();
    ASSERT_EQ(n, 6u);
    for (const char* key : {"parent", "depth", "group", "x", "y", "w", "h", "sizes"}) EXPECT_EQ(m[key].size(), n) << key;
    std::map<std::string, std::size_t> at;
    for (const char* name : {"media", "media/film.mkv", "media/song.mp3", "notes.TXT", "x.log"}) {
        const auto it = std::find(m["ids"].begin(), m["ids"].end(), id_of(name));
        ASSERT_NE(it, m["ids"].end()) << name;
        at[std::filesystem::path(name).filename().string()] = static_cast<std::size_t>(it - m["ids"].begin());
    }
    EXPECT_EQ(m["parent"][0], -1);
    // Parents are indexes into the same arrays, not node ids; -1 marks the root.
    EXPECT_EQ(m["parent"][at["film.mkv"]], at["media"]);
    EXPECT_EQ(m["group"][at["film.mkv"]], static_cast<int>(scan::TypeGroup::Video));
    EXPECT_EQ(m["group"][at["notes.TXT"]], static_cast<int>(scan::TypeGroup::Documents));
    EXPECT_EQ(m["group"][at["media"]], static_cast<int>(scan::TypeGroup::Folder));
    // Whole pixels: the files' areas add up to the map's exactly, and each is its share within
    // the rounding of its edges.
    long total = 0;
    for (const char* name : {"film.mkv", "song.mp3", "notes.TXT", "x.log"}) {
        const std::size_t i = at[name];
        const long area = m["w"][i].get<long>() * m["h"][i].get<long>();
        total += area;
        // The file's share of the 80,000-pixel map: film.mkv wants 400 × 200 × 6000 / 10000 =
        // 48,000.
        const double want = 400.0 * 200 * m["sizes"][i].get<double>() / 10000;
        // Rounding each edge to a whole pixel moves the area by up to about its perimeter, hence
        // twice w plus h.
        EXPECT_NEAR(area, want, 2 * (m["w"][i].get<double>() + m["h"][i].get<double>())) << name;
    }
    // With no folding here the four files tile the whole map exactly.
    EXPECT_EQ(total, 400 * 200);

    // Names come with the rectangles that have room for one; any item's path on its own.
    ASSERT_EQ(m["labelAt"].size(), m["labels"].size());
    for (std::size_t k = 0; k < m["labelAt"].size(); ++k) {
        // labelAt holds rectangle indexes; each one's width and height must reach the label
        // minimums, and its label must be the name treemap_item gives for it.
        const std::size_t i = m["labelAt"][k];
        EXPECT_GE(m["w"][i], commands::kTreemapLabelMinW);
        EXPECT_GE(m["h"][i], commands::kTreemapLabelMinH);
        EXPECT_EQ(json::parse(*call(table, "treemap_item", item_args(3, m["ids"][i])))["name"], m["labels"][k]);
    }
    EXPECT_TRUE(std::ranges::is_sorted(m["labelAt"]));
    EXPECT_NE(std::ranges::find(m["labels"], "film.mkv"), m["labels"].end());
    const json item = json::parse(*call(table, "treemap_item", item_args(3, id_of("media/song.mp3"))));
    EXPECT_EQ(item["path"], tree.path("media/song.mp3"));
    EXPECT_EQ(item["size"], 2000);

    // Zoomed to a folder: the crumbs lead down to it and its rectangle is the whole map.
    const json z = json::parse(*map(3, media, 100, 50));
    EXPECT_EQ(z["path"], tree.path("media"));
    ASSERT_EQ(z["crumbs"].size(), 2u);
    EXPECT_EQ(z["crumbs"][1], json::parse(R"({"id":)" + std::to_string(media) + R"(,"name":"media"})"));
    EXPECT_EQ(z["w"][0], 100);
    EXPECT_EQ(z["h"][0], 50);
    EXPECT_EQ(z["depth"], json::parse("[0,1,1]"));

    // The files of one extension, by their indexes in the same map.
    const json found = json::parse(*matches(3, 0, "txt"));
    // Extension matching ignores case: "txt" finds notes.TXT. An extension nothing has gives an
    // empty array rather than an error.
    EXPECT_EQ(found["match"], json::array({at["notes.TXT"]}));
    EXPECT_EQ(json::parse(*matches(3, 0, "zip"))["match"], json::array());
}

TEST_F(TreemapCommands, LaysOutInTheMeasureAskedForWithBothSizes) {
    // A long sparse file takes no space on the drive; a short written one does.
    tree.file("long.img", 1 << 20);
    {
        std::ofstream out(tree.path("data.bin"), std::ios::binary);
        out << std::string(256 * 1024, 'x');
    }
    scan(2);
    // Gives 0 for an item with no rectangle; the index is computed first but only read after the
    // end check.
    const auto area_of = [&](const json& m, const char* name) {
        const auto it = std::find(m["ids"].begin(), m["ids"].end(), id_of(name));
        const auto i = static_cast<std::size_t>(it - m["ids"].begin());
        return it == m["ids"].end() ? 0L : m["w"][i].get<long>() * m["h"][i].get<long>();
    };
    const json by_size = json::parse(*map(2, 0));
    EXPECT_EQ(by_size["measure"], "size");
    EXPECT_EQ(by_size["allocated"].size(), by_size["ids"].size());
    EXPECT_GT(area_of(by_size, "long.img"), area_of(by_size, "data.bin"));
    std::string by = args(2, 0, 400, 200);
    by.insert(by.size() - 1, R"(,"by":"allocated")");
    // "by":"allocated" sizes rectangles by space on the drive, so the written 256 KiB file
    // outgrows the sparse 1 MiB one.
    const json on_disk = json::parse(*call(table, "treemap", by));
    EXPECT_EQ(on_disk["measure"], "allocated");
    EXPECT_GT(area_of(on_disk, "data.bin"), area_of(on_disk, "long.img"));
    EXPECT_GE(on_disk["allocatedSize"].get<std::uint64_t>(), 256u * 1024);
    const auto data = std::find(on_disk["ids"].begin(), on_disk["ids"].end(), id_of("data.bin")) - on_disk["ids"].begin();
    EXPECT_GE(on_disk["allocated"][data].get<std::uint64_t>(), 256u * 1024);
    // Under the allocated measure, sizes still holds each item's length, and allocated holds its
    // space on the drive.
    EXPECT_EQ(on_disk["sizes"][data], 256 * 1024);
}

TEST_F(TreemapCommands, BadArgumentsGetASentenceAndStaleAsEverywhere) {
    tree.file("a", 1);
    // Before any scan there is no generation to match, so the command answers STALE.
    EXPECT_EQ(map(1, 0), kStale);  // before any scan
    scan(1);
    const std::string size_text(commands::kTreemapSizeMessage);
    struct Case {
        const char* what;
        host::Reply got;
        host::Reply want;
    };
    // Every reply is computed while the list is built; the loop only compares them.
    for (const Case& c : {
             Case{"no width", map(1, 0, 0, 100), std::unexpected(size_text)},
             Case{"too wide", map(1, 0, 16385, 100), std::unexpected(size_text)},
             Case{"too tall", map(1, 0, 100, 20000), std::unexpected(size_text)},
             Case{"no minimum", map(1, 0, 100, 100, 0), std::unexpected(std::string(commands::kTreemapAreaMessage))},
             Case{"unknown id", map(1, 99), kStale},
             Case{"other generation", map(2, 0), kStale},
             Case{"matches of another generation", matches(2, 0, "txt"), kStale},
             Case{"item of another generation", call(table, "treemap_item", item_args(2, 0)), kStale},
             Case{"unknown item", call(table, "treemap_item", item_args(1, 99)), kStale},
             Case{"long extension", matches(1, 0, std::string(1001, 'a')),
                  std::unexpected(std::string("The extension is too long."))},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.want);
    }
    std::string by = args(1, 0, 100, 100);
    by.insert(by.size() - 1, R"(,"by":"depth")");
    EXPECT_EQ(call(table, "treemap", by),
              host::Reply(std::unexpected(std::string("Unknown measure: depth. Use size or allocated."))));
    EXPECT_EQ(call(table, "treemap", item_args(1, 0, ",\"width\":10")),
              host::Reply(std::unexpected(std::string("The command treemap needs the argument \"height\"."))));
    // 16384 on each side is accepted while 16385 is refused, so that is the largest side allowed.
    EXPECT_TRUE(map(1, 0, 16384, 16384).has_value());
}

}  // namespace
}  // namespace qd::test
