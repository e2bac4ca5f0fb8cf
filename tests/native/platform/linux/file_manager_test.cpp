// Showing an item when no file manager answers: the failure reaches the caller as text instead
// of vanishing into the log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/linux/file_manager.h"
#include "platform/shell.h"
#include "support/env_guard.h"
#include "support/temp_tree.h"

namespace qd::platform {
namespace {

// Without a file manager on the bus, xdg-open is handed the folder to open: a file's own, or
// the folder itself.
TEST(FallbackOpen, OpensTheFolderThatHoldsAFile) {
    EXPECT_EQ(linux_impl::fallback_open_argv("/d/a.txt", ItemKind::File), (std::vector<std::string>{"xdg-open", "/d"}));
    EXPECT_EQ(linux_impl::fallback_open_argv("/d/sub", ItemKind::Folder),
              (std::vector<std::string>{"xdg-open", "/d/sub"}));
    EXPECT_EQ(linux_impl::fallback_open_argv("/a.txt", ItemKind::File), (std::vector<std::string>{"xdg-open", "/"}));
}

class NoFileManager : public ::testing::Test {
protected:
    void SetUp() override {
        // A session bus that is not there: FileManager1 can never answer.
        env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path("no-bus"));
        tmp.file("bin/xdg-open", 0);
        std::ofstream(tmp.path("bin/xdg-open")) << "#!/bin/sh\nexit 4\n";
        ::chmod(tmp.path("bin/xdg-open").c_str(), 0755);
        env.set("PATH", tmp.path("bin"));
    }
    test::TempTree tmp;
    test::EnvGuard env;
};

TEST_F(NoFileManager, NoDesktopSessionIsAnError) {
    env.unset("DISPLAY").unset("WAYLAND_DISPLAY");
    for (const bool props : {false, true}) {
        auto r = props ? desktop_file_manager().show_properties(tmp.root())
                       : desktop_file_manager().reveal(tmp.root(), ItemKind::Folder);
        ASSERT_FALSE(r) << props;
        EXPECT_NE(r.error().find("no desktop session"), std::string::npos) << r.error();
    }
}

TEST_F(NoFileManager, AFallbackThatFailsIsAnError) {
    env.set("DISPLAY", ":99");
    auto r = desktop_file_manager().reveal(tmp.path("bin/xdg-open"), ItemKind::File);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("xdg-open failed with exit status 4"), std::string::npos) << r.error();

    std::ofstream(tmp.path("bin/xdg-open")) << "#!/bin/sh\nexec /bin/sleep 3\n";
    EXPECT_TRUE(desktop_file_manager().reveal(tmp.root(), ItemKind::Folder)) << "still running means it opened";
}

}  // namespace
}  // namespace qd::platform
