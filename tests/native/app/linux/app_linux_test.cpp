// Start-up with POSIX paths: the launch folder from the command line, take_launch_target, and
// the second-launch hook.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/app.h"
#include "commands/scan_commands.h"
#include "commands/state.h"
#include "commands/table.h"
#include "support/env_guard.h"
#include "support/fake_host.h"
#include "support/temp_tree.h"

namespace {

using qd::app::launch_folder_from_args;

// The table feeds argument lists to launch_folder_from_args. The first element is the program path
// and is always skipped. Relative entries such as "Data" or "--flag" are passed over in favour of
// a later absolute one. Surrounding quotes and blanks are stripped. A path that does not exist
// still counts. A path holding the byte 0xFF, or one longer than 32768 characters, gives no
// folder.
TEST(LaunchFolder, FirstUsableFolderAfterTheProgramPath) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> folder;
    } cases[] = {
        {{"/usr/bin/quendrile"}, std::nullopt},
        {{}, std::nullopt},
        {{"/usr/bin/quendrile", "--flag", "/data"}, "/data"},
        {{"/usr/bin/quendrile", "/data", "/other"}, "/data"},
        {{"/usr/bin/quendrile", "Data"}, std::nullopt},
        {{"/usr/bin/quendrile", "Data", "/later"}, "/later"},
        {{"/usr/bin/quendrile", "\"/srv/with space\""}, "/srv/with space"},
        {{"/usr/bin/quendrile", "  /srv/x  "}, "/srv/x"},
        {{"/usr/bin/quendrile", "/does/not/exist"}, "/does/not/exist"},
        {{"/usr/bin/quendrile", "/bad\xff"}, std::nullopt},
        {{"/usr/bin/quendrile", "/" + std::string(32768, 'a')}, std::nullopt},
        // The program's own path is never the folder.
        {{"/srv/looks/like/a/folder"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Each argument is cut to 40 characters in the failure message, so the 32769-character
        // case does not flood the output.
        for (const auto& a : c.args) shown += "[" + a.substr(0, 40) + "]";
        EXPECT_EQ(launch_folder_from_args(c.args), c.folder) << shown;
    }
}

// env is declared after state_home, so it is destroyed first. The variable is therefore restored
// before the folder it names is removed.
class StartUp : public ::testing::Test {
protected:
    qd::test::TempTree state_home;
    qd::test::EnvGuard env;
    void SetUp() override { env.set("XDG_STATE_HOME", state_home.root()); }
    // Reads the whole log into a string. An unopened stream inserts nothing, so a missing log
    // gives empty text.
    std::string log() {
        std::ifstream in(state_home.path("Quendrile/quendrile.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The folder parsed from the command line goes into AppState. The first take_launch_target returns
// it as a JSON string and the second returns null, because the first read consumes it.
TEST_F(StartUp, LaunchTargetIsHandedOutOnce) {
    qd::commands::AppState state(launch_folder_from_args({"/usr/bin/quendrile", "/data"}));
    qd::commands::CommandTable table(state);
    qd::commands::register_scan_commands(table);
    qd::test::FakeHost host;
    table.bind_host(host);
    EXPECT_EQ(qd::test::call(table, "take_launch_target"), qd::host::Reply(R"("/data")"));
    EXPECT_EQ(qd::test::call(table, "take_launch_target"), qd::host::Reply("null"));
}

// Each case uses a fresh FakeHost, but all cases share one log file, so every expected line is
// searched for in the accumulated text. When all steps work, the window steps run in the order
// unminimize, show, set_focus. A failing show stops the chain before set_focus and is logged as a
// warning. With no window, no step runs but the folder is still emitted. A relative path emits
// nothing and logs "none". In the escaped-payload case, the backslash is doubled in the JSON
// payload.
TEST_F(StartUp, SecondLaunchBringsTheWindowForwardAndEmitsTheFolder) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool has_window;
        std::string failing_op, emit_error;
        std::vector<std::string> calls;
        std::vector<std::string> payloads;
        std::vector<std::string> log_lines;
    } cases[] = {
        {"folder", {"/usr/bin/quendrile", "/srv/photos"}, true, "", "",
         {"unminimize", "show", "set_focus"}, {R"("/srv/photos")"}, {"second launch, folder: /srv/photos"}},
        {"escaped payload", {"/usr/bin/quendrile", "/srv/back\\slash"}, true, "", "",
         {"unminimize", "show", "set_focus"}, {R"("/srv/back\\slash")"}, {}},
        {"relative path", {"/usr/bin/quendrile", "Data"}, true, "", "",
         {"unminimize", "show", "set_focus"}, {}, {"second launch, folder: none"}},
        {"show fails", {"/usr/bin/quendrile", "/x"}, true, "show", "",
         {"unminimize", "show"}, {R"("/x")"}, {"WARN: focus failed: show broke"}},
        {"no window", {"/usr/bin/quendrile", "/y"}, false, "", "", {}, {R"("/y")"}, {}},
        {"emit fails", {"/usr/bin/quendrile", "/z"}, true, "", "page gone",
         {"unminimize", "show", "set_focus"}, {}, {"WARN: open-path emit failed: page gone"}},
    };
    for (const auto& c : cases) {
        qd::test::FakeHost host;
        host.set_has_window(c.has_window);
        if (!c.failing_op.empty()) host.fail_window_op(c.failing_op, c.failing_op + " broke");
        if (!c.emit_error.empty()) host.fail_emit(c.emit_error);
        qd::app::on_second_launch(host, host.windows(), c.args, "/home/someone");
        EXPECT_EQ(host.window_calls(), c.calls) << c.what;
        std::vector<std::string> payloads;
        for (const auto& e : host.events("open-path")) payloads.push_back(e.payload);
        EXPECT_EQ(payloads, c.payloads) << c.what;
        // No event other than open-path may be emitted.
        EXPECT_EQ(host.events().size(), c.payloads.size()) << c.what;
        const std::string text = log();
        // A line must appear whole: after a space that ends the log prefix, and up to its newline.
        for (const auto& line : c.log_lines) EXPECT_NE(text.find(" " + line + "\n"), std::string::npos) << c.what << "\n" << text;
    }
}

}  // namespace
