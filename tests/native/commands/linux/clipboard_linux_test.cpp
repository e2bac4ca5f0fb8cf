// The clipboard on Linux: the forms the file managers read, and no desktop clipboard without
// the window.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/item_fixture.h"

namespace qd::test {
namespace {

TEST(ClipboardForms, WhatFileManagersRead) {
    const auto copy = platform::file_clip_formats("/home/u/My Files/a#1.txt", platform::ClipEffect::Copy);
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[0].name, "x-special/gnome-copied-files");
    EXPECT_EQ(copy[0].data, "copy\nfile:///home/u/My%20Files/a%231.txt");
    EXPECT_EQ(copy[1].name, "text/uri-list");
    EXPECT_EQ(copy[1].data, "file:///home/u/My%20Files/a%231.txt\r\n");
    EXPECT_EQ(copy[2].name, "text/plain");
    EXPECT_EQ(copy[2].data, "/home/u/My Files/a#1.txt");

    const auto cut = platform::file_clip_formats("/x", platform::ClipEffect::Move);
    EXPECT_EQ(cut[0].data, "cut\nfile:///x");
    EXPECT_EQ(cut[1].name, "application/x-kde-cutselection");
    EXPECT_EQ(cut[1].data, "1");
    // Bytes that are not UTF-8 survive in the URI.
    EXPECT_EQ(platform::file_uri(std::string("/a") + char(0xFF)), "file:///a%FF");
}

class ClipboardCommand : public ItemFixture {};

// Without the window (browser mode) the desktop clipboard answers with the reason.
TEST_F(ClipboardCommand, NoDesktopClipboardOffTheWindowThread) {
    tree.file("a", 1);
    scan();
    commands::ShellServices sv = services;
    sv.clipboard = &platform::desktop_clipboard();
    std::atomic<bool> stop{false};
    std::thread window([&] {
        while (!stop) {
            host.run_posted();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto r = commands::clipboard_node(state, sv, host, 1, id_of("a"), commands::ClipOp::Copy);
    stop = true;
    window.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "The clipboard is busy or unavailable: there is no desktop clipboard without the Quendrile window "
              "(browser mode or no display)");
}

}  // namespace
}  // namespace qd::test
