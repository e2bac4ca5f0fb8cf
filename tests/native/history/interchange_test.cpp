// Reading a JSON export: what it leaves out, what it keeps, and what it refuses.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "history/interchange.h"
#include "support/scan_check.h"

namespace qd {
namespace {

using scan::ScanTree;

// Reads an export held in memory, so each case can give its JSON as a literal.
std::expected<history::Snapshot, std::string> read_text(const std::string& text) {
    std::istringstream in(text);
    return history::read_export_json(in);
}

TEST(Export, LeavesOutExcludedItemsAndKeepsReadErrors) {
    // The array is two version numbers, a metadata object, then the root folder; the unknown
    // member "future" is passed over.
    const auto r = read_text(R"([1,2,{"progname":"x","timestamp":100},
        [{"name":"/d","dsize":4096,"dev":7},
         {"name":"f","asize":5,"dsize":4096,"mtime":1},
         {"name":"skip","asize":99,"excluded":"pattern"},
         [{"name":"other","excluded":"otherfs"},{"name":"x","asize":50}],
         [{"name":"shut","read_error":true,"dsize":4096}],
         [{"name":"sub","dsize":4096},{"name":"l1","asize":8,"dsize":4096,"ino":3,"hlnkc":true}],
         {"name":"l2","asize":8,"dsize":4096,"ino":3,"nlink":2,"future":{"a":[1,2]}}]])");
    ASSERT_TRUE(r) << r.error();
    const ScanTree& t = r->tree;
    EXPECT_EQ(t.root_path(), "/d");
    // The export's timestamp is in seconds and is kept in milliseconds: 100 becomes 100000.
    EXPECT_EQ(r->info.scanned_at, 100000);
    // Only f, l1 and l2 add length: skip is excluded, and so is the whole folder "other" with the
    // x inside it.
    EXPECT_EQ(t.node(0).size, 5u + 8 + 8);
    EXPECT_EQ(t.node(0).files, 3u);
    // The two folders are shut and sub; the excluded folder is not counted.
    EXPECT_EQ(t.node(0).dirs, 2u);
    // The one file with two names is counted on disk once.
    EXPECT_EQ(t.node(0).allocated, 4096u * 5);
    // The read error on shut marks every folder above it, up to the root.
    EXPECT_TRUE(t.node(0).error());
    EXPECT_FALSE(test::find(t, "skip"));
    EXPECT_FALSE(test::find(t, "other"));
    EXPECT_TRUE(t.node(*test::find(t, "shut")).error());
    // The mtime of 1 second reads as 1000 milliseconds.
    EXPECT_EQ(t.node(*test::find(t, "f")).modified, 1000);
}

// Each case pairs a text with the start of the error it must give; only the start is compared, so
// the rest of the message may carry details.
TEST(Export, RefusesWhatIsNotACompleteExport) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"([1,2,{},[{"name":"/d"},{"name":"f","asize":1})", "It is not a complete export: "},
        {R"([2,0,{},[{"name":"/d"}]])", "It is not an export this version can read"},
        {R"({"name":"/d"})", "It is not an export: it does not begin with an array."},
        {R"([1,2,{},[{"name":"/d"},[[{"name":"x"}]]]])", "It is damaged: a folder does not begin"},
        {R"([1,2,{},[{"name":"/d"},[{"name":"sub"},{"name":"f"}],["x"]]])", "It is damaged: a folder holds a value"},
        {R"([1,2,{},[{"name":"/d"},{"asize":3}]])", "It is damaged: an item has no name."},
        {R"([1,2,{}])", "It is not an export: it holds no scanned folder."},
        // Names that would lead a path out of the folder they are in.
        {R"([1,2,{},[{"name":"/d"},{"name":"../../etc/passwd","asize":1}]])", "It is damaged: an item's name is"},
        {R"([1,2,{},[{"name":"/d"},[{"name":".."},{"name":"x"}]]])", "It is damaged: an item's name is"},
        {R"([1,2,{},[{"name":"/d"},{"name":"","asize":1}]])", "It is damaged: an item's name is"},
        {"", "It is not a complete export"},
    };
    for (const auto& c : cases) {
        const auto r = read_text(c.text);
        // Stops at the first text that is wrongly accepted, since its error cannot be read.
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << "\n" << r.error();
    }
}

}  // namespace
}  // namespace qd
