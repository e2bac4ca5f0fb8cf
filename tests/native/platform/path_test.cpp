#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/path.h"

namespace qd::platform::path {
namespace {

// Short names that keep each table row on one line.
constexpr PathStyle P = PathStyle::Posix, W = PathStyle::Windows;

// A base that already ends in a separator, such as "/", "C:\" or "\\srv\share\", gets no second
// one, and an empty base yields the name alone.
TEST(Path, JoinAddsOneSeparatorAndNoneAfterARoot) {
    struct Case {
        PathStyle style;
        std::string base, name, joined;
    };
    const std::vector<Case> cases = {
        {P, "/", "a", "/a"},           {P, "/home/x", "a", "/home/x/a"}, {P, "/home/x/", "a", "/home/x/a"},
        {P, "", "a", "a"},             {W, "C:\\", "a", "C:\\a"},        {W, "C:\\Data", "a b", "C:\\Data\\a b"},
        {W, "\\\\srv\\share\\", "x", "\\\\srv\\share\\x"}, {W, "\\\\?\\C:\\deep", "x", "\\\\?\\C:\\deep\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.name);
        EXPECT_EQ(join(c.base, c.name, c.style), c.joined);
    }
}

// A root has an empty parent and an empty last component ("/", "C:\", "D:", "\\srv\share"). A
// folder directly under a root gets the root with its separator as parent ("C:\"), while deeper
// parents drop the trailing separator ("/a/b"). Doubled Posix slashes count as one, and Windows
// style also accepts forward slashes.
TEST(Path, ParentAndLastComponent) {
    struct Case {
        PathStyle style;
        std::string path, parent, last;
    };
    const std::vector<Case> cases = {
        {P, "/a/b/c", "/a/b", "c"},
        {P, "/a/b/", "/a", "b"},
        {P, "/a//b", "/a", "b"},
        {P, "/a", "/", "a"},
        {P, "/", "", ""},
        {P, "name", "", "name"},
        {P, "/a\\b", "/", "a\\b"},  // a backslash is a name character here
        {W, "C:\\Data\\x.iso", "C:\\Data", "x.iso"},
        {W, "C:\\Data", "C:\\", "Data"},
        {W, "C:\\", "", ""},
        {W, "D:", "", ""},
        {W, "C:/Data/x", "C:/Data", "x"},
        {W, "\\\\srv\\share\\dir\\f", "\\\\srv\\share\\dir", "f"},
        {W, "\\\\srv\\share\\dir", "\\\\srv\\share\\", "dir"},
        {W, "\\\\srv\\share", "", ""},
        {W, "\\\\?\\C:\\a\\b", "\\\\?\\C:\\a", "b"},
        {W, "\\\\?\\C:\\a", "\\\\?\\C:\\", "a"},
        {W, "\\\\?\\UNC\\srv\\share\\a", "\\\\?\\UNC\\srv\\share\\", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parent(c.path, c.style), c.parent);
        EXPECT_EQ(last_component(c.path, c.style), c.last);
    }
}

}  // namespace
}  // namespace qd::platform::path
