// The drive list command on the running Linux system.

#include <gtest/gtest.h>

#include "platform/volumes.h"
#include "support/item_fixture.h"

namespace qd::test {
namespace {

using platform::DriveKind;

class DrivesCommand : public ItemFixture {};

TEST_F(DrivesCommand, ListsTheRootFileSystemWithItsSpace) {
    auto r = call(table, "list_drives");
    ASSERT_TRUE(r.has_value()) << r.error();
    // The JSON text must open with the root file system's entry, root field before label.
    ASSERT_TRUE(r->starts_with("[{\"root\":\"/\",\"label\":")) << *r;
    const auto drives = commands::list_drives();
    ASSERT_FALSE(drives.empty());
    EXPECT_EQ(drives[0].root, "/");
    EXPECT_TRUE(drives[0].total.has_value());
    // A drive has both total and free space or neither.
    EXPECT_EQ(drives[0].total.has_value(), drives[0].free.has_value());
    EXPECT_LE(*drives[0].free, *drives[0].total);
    // Strictly rising roots mean sorted order with no duplicates, so "/" comes first.
    for (std::size_t i = 1; i < drives.size(); ++i) EXPECT_LT(drives[i - 1].root, drives[i].root);
    for (const auto& d : drives) {
        EXPECT_FALSE(d.root.starts_with("/proc") || d.root.starts_with("/sys")) << d.root;
        // Network drives and drives of unknown size carry an empty label.
        if (d.kind == "network" || !d.total) {
            EXPECT_EQ(d.label, "");
        }
    }
}

}  // namespace
}  // namespace qd::test
