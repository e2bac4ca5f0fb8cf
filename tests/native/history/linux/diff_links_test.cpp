// Comparing two scans where a file gains a second name made by link(2).

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "history/diff.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

// "state path size files" per change, paths below the root; with the space on disk between
// size and files where asked (folders' own listings take space that differs by file system).
std::vector<std::string> listed(const scan::ScanTree& a, const scan::ScanTree& b, const std::string& root,
                                bool allocated = false) {
    std::vector<std::string> out;
    for (const history::Change& c : history::diff_trees(a, b))
        out.push_back(fmt::format("{} {} {}{} {}", history::to_string(c.state), c.path.substr(root.size()),
                                  static_cast<long long>(c.size),
                                  allocated ? fmt::format(" {}", static_cast<long long>(c.allocated)) : "",
                                  static_cast<long long>(c.files)));
    return out;
}

// Another name of a file already there adds its length where it appears, but no space on disk.
TEST(Diff, NewNameOfAFileTakesNoSpaceOnDisk) {
    test::TempTree t;
    t.file("a/data", 0).dir("b");
    std::ofstream(t.path("a/data")) << std::string(8192, 'x');
    const scan::ScanTree before = test::scan_tree(t.root());
    ASSERT_EQ(::link(t.path("a/data").c_str(), t.path("b/again").c_str()), 0);
    const scan::ScanTree after = test::scan_tree(t.root());
    EXPECT_EQ(listed(before, after, t.root(), true), (std::vector<std::string>{"new /b/again 8192 0 1"}));
}

}  // namespace
}  // namespace qd
