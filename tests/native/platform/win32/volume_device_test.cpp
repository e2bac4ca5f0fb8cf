// Which folders a scan may read from their volume's file table: drive roots only, as the raw
// volume under them.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/volume_file.h"

namespace qd {
namespace {

TEST(VolumeDevice, DriveRootsOnly) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"C:\\", "\\\\.\\C:"},
        {"d:\\", "\\\\.\\D:"},
        {"E:/", "\\\\.\\E:"},
        {"C:\\Data", std::nullopt},
        {"C:", std::nullopt},
        {"\\\\server\\share\\", std::nullopt},
        {"\\\\?\\C:\\", std::nullopt},
        {"1:\\", std::nullopt},
    };
    for (const auto& [folder, device] : cases) EXPECT_EQ(platform::volume_device_of(folder), device) << folder;
}

// Opening a raw volume needs an elevated process; refused, the scan walks instead.
TEST(VolumeDevice, AnImageOpensAsAVolumeFile) {
    char path[MAX_PATH];
    GetTempPathA(MAX_PATH, path);
    const std::string file = std::string(path) + "qd-volume-file-test.bin";
    {
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_TRUE(f);
        for (int i = 0; i < 10000; ++i) std::fputc(i & 0xFF, f);
        std::fclose(f);
    }
    auto v = platform::open_volume_file(file);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)->size(), 10000u);
    // Unaligned reads go through whole units and come back exact, short at the end.
    std::vector<std::byte> out(5000);
    auto got = (*v)->read_at(7777, out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 10000u - 7777u);
    EXPECT_EQ(out[0], std::byte{7777 & 0xFF});
    EXPECT_EQ(out[*got - 1], std::byte{9999 & 0xFF});
    v->reset();
    std::remove(file.c_str());
}

}  // namespace
}  // namespace qd
