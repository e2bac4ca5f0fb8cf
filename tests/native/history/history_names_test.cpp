// Names keep their exact bytes through saved scans and the export on every system: bytes that
// are not UTF-8 (Linux), WTF-8 with an unpaired surrogate (Windows), and the code points the
// export reader borrows for raw bytes.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "history/interchange.h"
#include "history/snapshot.h"
#include "scan/tree_loader.h"

namespace qd {
namespace {

const std::vector<std::string> kNames = {
    "plain", "caf\xc3\xa9", "\xff\xfe raw", "\xed\xa0\x80 lone surrogate", "\xed\xb0\x80\xed\xa0\x80 two",
    "\xf4\x8f\xbe\x80 and \xf4\x8f\xbf\xbf", "quote \" and \x01 and \x7f", "\xc3", "\xe2\x82",
};

scan::ScanTree tree_of_names() {
    scan::TreeLoader l("/r");
    l.open_folder("r", 0, false);
    std::uint64_t size = 1;
    for (const std::string& n : kNames) l.add_file(n, size++, 0, 1000);
    l.close_folder();
    return std::move(*l.finish());
}

std::vector<std::string> names(const scan::ScanTree& t) {
    std::vector<std::string> out;
    for (const scan::NodeId c : t.children(0)) out.emplace_back(t.disk_name(c));
    return out;
}

TEST(HistoryNames, KeepTheirBytesInSavedScansAndExports) {
    const scan::ScanTree tree = tree_of_names();
    const std::vector<std::string> want = names(tree);
    ASSERT_EQ(want.size(), kNames.size());
    {
        std::stringstream file;
        ASSERT_TRUE(history::write_snapshot(file, tree, history::info_for(tree, 0)));
        auto back = history::read_snapshot(file);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(names(back->tree), want);
    }
    {
        std::stringstream file;
        ASSERT_TRUE(history::write_export_json(file, tree, history::info_for(tree, 0)));
        auto back = history::read_export_json(file);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(names(back->tree), want);
        // Shown names are valid text whatever the bytes.
        for (const scan::NodeId c : back->tree.children(0))
            EXPECT_EQ(back->tree.name(c).find("\xed\xa0"), std::string::npos);
    }
}

}  // namespace
}  // namespace qd
