// The space no folder holds on Windows: a drive root's free and unknown space against
// GetDiskFreeSpaceExW, the notes of the items Windows keeps at a root, and nothing for any
// other folder.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "commands/json_writer.h"
#include "commands/scan_commands.h"
#include "platform/volume_space.h"
#include "support/temp_tree.h"

namespace qd {
namespace {

// The root of the drive that holds `path`, as Windows names it ("C:\").
std::string root_of(const std::string& path) {
    std::wstring out(MAX_PATH + 2, L'\0');
    const std::wstring p = std::filesystem::path(path).wstring();
    if (!GetVolumePathNameW(p.c_str(), out.data(), static_cast<DWORD>(out.size()))) return {};
    out.resize(wcslen(out.c_str()));
    return std::filesystem::path(out).string();
}

scan::NodeRecord item(std::string name, std::uint64_t allocated) {
    return scan::NodeRecord{1, 0, std::move(name), false, allocated, 1, 0, std::nullopt, false, false, allocated, false};
}

TEST(VolumeSpaceWin32, ADriveRootShowsItsFreeAndUnknownSpace) {
    test::TempTree t;
    const std::string root = root_of(t.root());
    ASSERT_FALSE(root.empty());
    const std::optional<platform::VolumeSpace> space = platform::volume_root_space(root);
    ASSERT_TRUE(space);
    ULARGE_INTEGER available{}, total{}, all_free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(std::filesystem::path(root).wstring().c_str(), &available, &total, &all_free));
    // Free and used space move as other programs write; within a few megabytes of the query above.
    const auto close_to = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) < (64u << 20); };
    EXPECT_EQ(space->total, total.QuadPart);
    EXPECT_TRUE(close_to(space->used, total.QuadPart - all_free.QuadPart));
    EXPECT_TRUE(close_to(space->reserved, all_free.QuadPart - available.QuadPart));
    EXPECT_TRUE(close_to(space->free, available.QuadPart));

    // The page: what the scan found leaves the rest of the used space unknown.
    scan::ChildPage page;
    page.items = {item("pagefile.sys", 4096), item("PAGEFILE.SYS.bak", 10), item("hiberfil.sys", 8192),
                  item("notes.txt", 100)};
    const std::uint64_t scanned = 1 << 20;
    commands::add_volume_space(page, root, scanned);
    ASSERT_TRUE(page.space);
    EXPECT_TRUE(close_to(page.space->free, available.QuadPart));
    const std::uint64_t taken = page.space->free > total.QuadPart ? 0 : total.QuadPart - page.space->free;
    EXPECT_TRUE(close_to(page.space->unknown, taken > scanned ? taken - scanned : 0));
    // The items Windows keeps at a root carry their line; others, and near-namesakes, none.
    EXPECT_EQ(page.items[0].note, "Page file: Windows' virtual memory; its size is set under Advanced system settings");
    EXPECT_EQ(page.items[2].note, "Hibernation file: turn off hibernation to remove it");
    EXPECT_FALSE(page.items[1].note);
    EXPECT_FALSE(page.items[3].note);
    const std::string json = commands::child_page_json(page);
    EXPECT_NE(json.find("\"spaceRows\":[{\"kind\":\"free\",\"name\":\"Free space\""), std::string::npos) << json;
}

TEST(VolumeSpaceWin32, AFolderThatIsNoDriveRootHasNeither) {
    test::TempTree t;
    t.file("pagefile.sys", 10);
    EXPECT_FALSE(platform::volume_root_space(t.root()));
    EXPECT_TRUE(platform::system_items_at(t.root()).empty());
    scan::ChildPage page;
    page.items = {item("pagefile.sys", 4096)};
    commands::add_volume_space(page, t.root(), 4096);
    EXPECT_FALSE(page.space);
    EXPECT_FALSE(page.items[0].note);
    // Spelt with forward slashes or without the trailing one, a root is still a root.
    const std::string root = root_of(t.root());
    std::string bare = root.substr(0, root.size() - 1);
    EXPECT_TRUE(platform::volume_root_space(bare));
}

}  // namespace
}  // namespace qd
