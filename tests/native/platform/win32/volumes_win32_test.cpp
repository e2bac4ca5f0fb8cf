// The drive list on Windows: the rules as tables (no machine here has a network, optical or RAM
// drive), and the real list of the running system.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/volumes.h"
#include "platform/win32/volumes_win32.h"

namespace qd::platform {
namespace {

using namespace win32_impl;

// Each row pairs a Win32 GetDriveType code with the kind expected for it. The last row, 7, lies
// past the defined codes and must fall into Other, as DRIVE_UNKNOWN and DRIVE_NO_ROOT_DIR do.
TEST(DriveKind, ByDriveType) {
    struct Case {
        UINT type;
        DriveKind kind;
    } cases[] = {
        {DRIVE_UNKNOWN, DriveKind::Other}, {DRIVE_NO_ROOT_DIR, DriveKind::Other}, {DRIVE_REMOVABLE, DriveKind::Removable},
        {DRIVE_FIXED, DriveKind::Fixed},   {DRIVE_REMOTE, DriveKind::Network},    {DRIVE_CDROM, DriveKind::Optical},
        {DRIVE_RAMDISK, DriveKind::Ram},   {7, DriveKind::Other},
    };
    // The streamed code names the row that failed.
    for (const Case& c : cases) EXPECT_EQ(drive_kind_of(c.type), c.kind) << c.type;
}

// A drive that does not answer (a dead share) costs the list the time limit, not its answer:
// the others come with space and label, it comes with its letter and kind.
TEST(DriveList, ADriveThatDoesNotAnswerIsListedWithoutItsSpace) {
    using namespace std::chrono;
    // The callback holds its own copy of this shared_ptr. If the fill for the stalled drive is
    // still running after volumes_within has returned, the flag stays alive until that copy goes
    // away.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The remote drive N sits between two drives that answer. This shows that the list keeps
    // letter order and does not lose the drives after the one that hangs.
    const std::vector<DriveFacts> drives = {{'C', DRIVE_FIXED}, {'N', DRIVE_REMOTE}, {'U', DRIVE_REMOVABLE}};
    const auto start = steady_clock::now();
    const auto volumes = volumes_within(
        drives,
        [release](DriveFacts& f) {
            // Only N blocks, sleeping in 10 ms steps until the test sets release after
            // volumes_within returns, so the 300 ms limit must run out first.
            if (f.letter == 'N')
                while (!*release) std::this_thread::sleep_for(10ms);
            // Distinct fill values (100, 40, "L" plus the letter) let the checks tell a filled
            // record from an empty one.
            f.total = 100;
            f.free = 40;
            f.label = std::string("L") + f.letter;
        },
        300ms);
    const auto took = steady_clock::now() - start;
    *release = true;
    // Five seconds is far above the 300 ms limit, which leaves room for a slow machine, yet far
    // below a wait that never ends.
    EXPECT_LT(took, 5s) << "the list waited for the drive that does not answer";
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].root, "C:\\");
    EXPECT_EQ(volumes[0].total, 100u);
    EXPECT_EQ(volumes[0].label, "LC");
    EXPECT_EQ(volumes[1].root, "N:\\");
    EXPECT_EQ(volumes[1].kind, DriveKind::Network);
    // N keeps its letter and kind, but its space stays unset because its fill never finished
    // within the limit.
    EXPECT_FALSE(volumes[1].total.has_value());
    EXPECT_FALSE(volumes[1].free.has_value());
    EXPECT_EQ(volumes[1].label, "");
    EXPECT_EQ(volumes[2].root, "U:\\");
    EXPECT_EQ(volumes[2].free, 40u);
}

// label_text reads a fixed 261-unit buffer up to its first zero unit and converts that part to
// UTF-8. A lone surrogate becomes U+FFFD, the bytes EF BF BD.
TEST(DriveLabel, UpToTheFirstZeroWithLoneSurrogatesReplaced) {
    std::u16string buf(261, u'\0');
    buf.replace(0, 4, u"DATA");
    EXPECT_EQ(label_text(buf), "DATA");
    EXPECT_EQ(label_text(std::u16string(261, u'x')), std::string(261, 'x')) << "no zero: all of it";
    // The explicit length 4 keeps all four units: a, the lone high surrogate D800, b and the zero.
    // The result is "a", EF BF BD, "b".
    EXPECT_EQ(label_text(std::u16string(u"a\xD800" u"b\0", 4)), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(label_text(std::u16string(261, u'\0')), "");
}

// drive_volume builds a Volume from the raw facts. A fact that could not be read stays unset
// rather than becoming zero, and a missing label becomes "".
TEST(DriveRecord, WhatEachFailureEmpties) {
    DriveFacts fixed{'C', DRIVE_FIXED, 100, 40, "System"};
    Volume v = drive_volume(fixed);
    EXPECT_EQ(v.root, "C:\\");
    EXPECT_EQ(v.label, "System");
    EXPECT_EQ(v.total, 100u);
    EXPECT_EQ(v.free, 40u);

    DriveFacts reader{'E', DRIVE_REMOVABLE, std::nullopt, std::nullopt, std::nullopt};
    v = drive_volume(reader);
    EXPECT_EQ(v.kind, DriveKind::Removable);
    EXPECT_FALSE(v.total || v.free);
    EXPECT_EQ(v.label, "");

    // For a remote drive the label is dropped even when one was read, while the space figures are
    // kept.
    DriveFacts share{'Z', DRIVE_REMOTE, 10, 5, "share label"};
    v = drive_volume(share);
    EXPECT_EQ(v.kind, DriveKind::Network);
    EXPECT_EQ(v.label, "") << "never shown for a network drive";
    EXPECT_EQ(v.total, 10u);

    DriveFacts odd{'Q', DRIVE_NO_ROOT_DIR, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(drive_volume(odd).kind, DriveKind::Other);
}

// Compares against the live GetLogicalDrives mask, where bit 0 is A and bit 25 is Z. For example,
// mask 0b1100 gives "CD".
TEST(DriveList, EveryLetterOfTheSystemInOrder) {
    const std::vector<Volume> volumes = list_volumes();
    const DWORD mask = GetLogicalDrives();
    std::string letters;
    for (int bit = 0; bit < 26; ++bit)
        if (mask & (1u << bit)) letters.push_back(static_cast<char>('A' + bit));
    std::string listed;
    for (const Volume& v : volumes) {
        ASSERT_EQ(v.root.size(), 3u);
        EXPECT_EQ(v.root.substr(1), ":\\");
        listed.push_back(v.root[0]);
        // Space comes as a pair: total and free are both set or both unset.
        EXPECT_EQ(v.total.has_value(), v.free.has_value()) << v.root;
        if (v.total) {
            EXPECT_LE(*v.free, *v.total) << v.root;
        }
    }
    // The list must match the mask exactly, in A-to-Z order, with no letter dropped.
    EXPECT_EQ(listed, letters);
    // The test depends on the running system having a fixed C drive that reports its space.
    ASSERT_NE(listed.find('C'), std::string::npos);
    const Volume& c = volumes[listed.find('C')];
    EXPECT_EQ(c.kind, DriveKind::Fixed);
    EXPECT_TRUE(c.total.has_value());
}

}  // namespace
}  // namespace qd::platform
