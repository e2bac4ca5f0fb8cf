// The JSON export of real folders with POSIX names, links and a pipe, both ways and through the
// real tool, and the CSV of every item.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "history/interchange.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"
#include "support/file_text.h"

namespace qd {
namespace {

using scan::NodeId;
using scan::ScanTree;

// Every item by path: what it is, its sizes, its bytes on disk.
struct Item {
    std::uint64_t size, allocated, files, dirs;
    bool dir, error;
    std::string disk_name;
    auto operator<=>(const Item&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Item& i) {
    return os << (i.dir ? "dir" : "file") << " size " << i.size << " on disk " << i.allocated << " files " << i.files
              << " dirs " << i.dirs << (i.error ? " error" : "");
}

std::map<std::string, Item> items(const ScanTree& t) {
    std::map<std::string, Item> out;
    std::vector<NodeId> stack{0};
    while (!stack.empty()) {
        const NodeId id = stack.back();
        stack.pop_back();
        const scan::Node n = t.node(id);
        out[test::rel_path(t, id)] = {n.size, n.allocated, n.files, n.dirs, n.is_dir(), n.error(),
                                      id ? std::string(t.disk_name(id)) : std::string()};
        for (const NodeId c : t.children(id)) stack.push_back(c);
    }
    return out;
}

using test::slurp;

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::expected<history::Snapshot, std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return history::read_export_json(in);
}

std::expected<history::Snapshot, std::string> read_text(const std::string& text) {
    std::istringstream in(text);
    return history::read_export_json(in);
}

// Folders, an empty one, data and sparse files, names that are not UTF-8 or need escaping in
// JSON, a file with three names, a symbolic link (never counted) and a pipe (counted as a file).
struct Fixture {
    test::TempTree t;
    test::TempTree out;
    Fixture() {
        t.file("a/b/deep", 70000, 1600000000000).file("a/small", 3).file("top", 12).dir("empty");
        t.file("a/\xff\xfe raw", 9).file("a/quote \" back \\ tab\t", 4).file("caf\xc3\xa9", 2);
        t.file("a/\xf4\x8f\xbe\x80 last plane", 1);
        std::ofstream(t.path("a/data")) << std::string(10000, 'x');
        std::ofstream(t.path("linked")) << std::string(5000, 'y');
        EXPECT_EQ(::link(t.path("linked").c_str(), t.path("a/also").c_str()), 0);
        EXPECT_EQ(::link(t.path("linked").c_str(), t.path("a/b/again").c_str()), 0);
        t.symlink("a/to-top", "../top").fifo("pipe");
    }
    std::string save(const ScanTree& tree, const std::string& name) {
        const std::string path = out.path(name);
        std::ofstream f(path, std::ios::binary);
        EXPECT_TRUE(history::write_export_json(f, tree, history::info_for(tree, 1704067200123)));
        return path;
    }
};

TEST(Export, ReadsBackWhatItWrote) {
    Fixture f;
    const ScanTree tree = test::scan_tree(f.t.root());
    const std::string path = f.save(tree, "ours.json");
    // Names go out as their bytes, as the tool writes them.
    EXPECT_NE(slurp(path).find("\"\xff\xfe raw\""), std::string::npos);
    EXPECT_NE(slurp(path).find("\"quote \\\" back \\\\ tab\\t\""), std::string::npos);
    auto back = read_file(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(items(back->tree), items(tree));
    EXPECT_EQ(test::check_invariants(back->tree, false), "");
    EXPECT_EQ(back->info.root_path, f.t.root());
    EXPECT_EQ(back->info.scanned_at, 1704067200000);  // whole seconds in the export
    EXPECT_EQ(back->tree.node(*test::find(back->tree, "a/b/deep")).modified, 1600000000000);
}

TEST(Export, GoesThroughTheRealToolWithEqualTotals) {
    Fixture f;
    const ScanTree tree = test::scan_tree(f.t.root());
    const std::string ours = f.save(tree, "ours.json");
    const std::string again = f.out.path("again.json");
    run("ncdu -0 -f '" + ours + "' -o '" + again + "'");
    auto back = read_file(again);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(items(back->tree), items(tree));
    const scan::Node a = tree.node(0), b = back->tree.node(0);
    EXPECT_EQ(std::tie(a.size, a.allocated, a.files, a.dirs), std::tie(b.size, b.allocated, b.files, b.dirs));
}

// The tool's own scan of the folder, in its extended form (which says what a link is), reads
// as our scan of it: the folders' own lengths are not counted, their listings' space is.
TEST(Export, ReadsTheRealToolsScanAsOurs) {
    Fixture f;
    const std::string theirs = f.out.path("theirs.json");
    run("ncdu -0 -e -o '" + theirs + "' '" + f.t.root() + "'");
    auto read = read_file(theirs);
    ASSERT_TRUE(read) << read.error();
    const ScanTree tree = test::scan_tree(f.t.root());
    EXPECT_EQ(items(read->tree), items(tree));
    EXPECT_FALSE(test::find(read->tree, "a/to-top"));
    EXPECT_TRUE(test::find(read->tree, "pipe"));
    EXPECT_EQ(read->tree.node(0).modified, tree.node(0).modified / 1000 * 1000);
}

// An export cut anywhere is refused as a whole, never read in part.
TEST(Export, CutAnywhereIsRefused) {
    Fixture f;
    const std::string whole = slurp(f.save(test::scan_tree(f.t.root()), "ours.json"));
    ASSERT_TRUE(read_text(whole));
    // The last byte is the closing line break, which the reader does not need.
    for (std::size_t keep = 0; keep + 1 < whole.size(); keep += 7) {
        const auto r = read_text(whole.substr(0, keep));
        ASSERT_FALSE(r) << "cut at " << keep;
        EXPECT_TRUE(r.error().starts_with("It is not")) << r.error();
    }
}

TEST(Csv, ListsEveryItemWithQuotedFields) {
    test::TempTree t;
    t.file("plain", 5, 1704067200000).file("a,b/\"q\"", 3, 1704067200000).file("line\nbreak", 1, 1704067100000);
    const std::string csv = [&] {
        std::ostringstream out;
        EXPECT_TRUE(history::write_csv(out, test::scan_tree(t.root())));
        return out.str();
    }();
    const std::string r = t.root();
    // The root first (its space on disk is its folders' listings), then in the tree's order.
    EXPECT_TRUE(csv.starts_with("path,size,on disk,files,folders,modified\r\n" + r + ",9,")) << csv;
    EXPECT_NE(csv.find(",3,1,2024-01-01T00:00:00.000Z\r\n" + r + "/plain,5,0,1,0,2024-01-01T00:00:00.000Z\r\n"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find("\"" + r + "/a,b\",3,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\"" + r + "/a,b/\"\"q\"\"\",3,0,1,0,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\"" + r + "/line\nbreak\",1,0,1,0,2023-12-31T23:58:20.000Z\r\n"), std::string::npos) << csv;
    EXPECT_EQ(history::iso_time(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace qd
