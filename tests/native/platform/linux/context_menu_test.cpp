// The file managers' menu entry: quoting, the status rules and the files on a temporary data
// folder, and partial failures against the fake store.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/linux/menu_files.h"
#include "platform/paths.h"
#include "platform/words.h"
#include "support/item_fixture.h"

namespace qd::test {
namespace {

// g_exe is what test_exe reports as the program's path. Tests change it to move the program, and
// SetUp resets it.
std::string g_exe = "/opt/q/quendrile";
std::expected<std::string, platform::SysError> test_exe() { return g_exe; }
// ENOENT reaches the caller as "No such file or directory (os error 2)", which NoExecutablePath
// expects.
std::expected<std::string, platform::SysError> no_exe() { return std::unexpected(platform::SysError{ENOENT}); }

std::string read(const std::string& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program and arguments a desktop-style entry runs, read the way the file managers read
// it: key-file value unescaping, shell-like splitting, then "%%" as a literal percent sign
// (field codes such as %f are left for the caller to see).
std::vector<std::string> exec_argv(const std::string& file, const char* group) {
    // argv is freed only when parsing succeeded, while exec and the key file are freed in every
    // case. A file that fails to load yields an empty vector.
    GKeyFile* kf = g_key_file_new();
    std::vector<std::string> out;
    if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(kf, group, "Exec", nullptr);
        gint argc = 0;
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
            for (gint i = 0; i < argc; ++i) {
                std::string a = argv[i];
                // Each "%%" shrinks to one "%". Erasing at p leaves the second "%" at p and the
                // search resumes at p + 1, so "%%%%" becomes "%%".
                for (std::size_t p = a.find("%%"); p != std::string::npos; p = a.find("%%", p + 1)) a.erase(p, 1);
                out.push_back(std::move(a));
            }
            g_strfreev(argv);
        }
        g_free(exec);
    }
    g_key_file_free(kf);
    return out;
}

TEST(MenuQuoting, ShellAndDesktopRules) {
    // Single quotes keep $ literal. An embedded single quote is written as: close the quote, a
    // backslash-escaped quote, reopen.
    EXPECT_EQ(platform::linux_impl::shell_quote("/a b/it's"), "'/a b/it'\\''s'");
    EXPECT_EQ(platform::linux_impl::shell_quote("$HOME"), "'$HOME'");
    // Inside double quotes, a quote, $ or backquote gets a backslash and a backslash is doubled.
    // The key file then doubles every backslash again, so a quote ends up behind two backslashes
    // and a lone backslash becomes four. % is doubled so it is not read as a field code.
    EXPECT_EQ(platform::linux_impl::desktop_exec_quote("/a b/q\"/$x/`c`"), "\"/a b/q\\\\\"/\\\\$x/\\\\`c\\\\`\"");
    EXPECT_EQ(platform::linux_impl::desktop_exec_quote("/back\\slash/50%"), "\"/back\\\\\\\\slash/50%%\"");
}

class MenuEntryFiles : public ItemFixture {
protected:
    // XDG_DATA_HOME points at the temporary tree, so the real store writes its files there. g_exe
    // is reset because tests change it.
    void SetUp() override {
        ItemFixture::SetUp();
        env.set("XDG_DATA_HOME", data.root());
        g_exe = "/opt/q/quendrile";
        real.executable_path = &test_exe;
        real.menu_store = platform::user_menu_entry_store();
    }
    // value() throws if reading the status fails, so status() is used only where success is
    // expected.
    std::string status() { return std::string(commands::status_text(commands::context_menu_status(real).value())); }
    std::string set(commands::MenuChange c) {
        auto r = commands::set_context_menu(real, c);
        // On success this returns the new status text, and on failure the error's text, so one
        // string comparison checks either outcome.
        return r ? std::string(commands::status_text(*r)) : r.error().text();
    }
    TempTree data;
    commands::ShellServices real;
};

TEST_F(MenuEntryFiles, EnableDisableAndStaleStates) {
    EXPECT_EQ(platform::linux_impl::user_data_home(), data.root());
    EXPECT_EQ(status(), "disabled");
    EXPECT_EQ(set(commands::MenuChange::Add), "enabled");
    EXPECT_NE(log_text().find("context menu enabled"), std::string::npos);

    struct stat st;
    const std::string script = data.path("nautilus/scripts/Analyze with Quendrile");
    const std::string dolphin = data.path("kio/servicemenus/quendrile-analyze.desktop");
    const std::string nemo = data.path("nemo/actions/quendrile-analyze.nemo_action");
    ASSERT_EQ(stat(script.c_str(), &st), 0);
    // The script and the service-menu file are made executable (0755), while the action file stays
    // 0644.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(dolphin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(nemo.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    for (const std::string& f : {dolphin, nemo}) {
        EXPECT_EQ(read(f).find("Name=Analyze with Quendrile\n") != std::string::npos, true) << f;
        EXPECT_EQ(read(f).find("[Desktop Entry]\nType=Application"), std::string::npos) << "never an application";
    }

    // The program moved: stale until enabled again from the new place.
    g_exe = "/usr/local/bin/quendrile";
    // The files still name the old path, so the status is stale. Add rewrites them with the new
    // path.
    EXPECT_EQ(status(), "stale");
    EXPECT_EQ(set(commands::MenuChange::Add), "enabled");
    // Read as a file manager reads it, the action runs exactly the new g_exe with %F for the
    // selection.
    EXPECT_EQ(exec_argv(nemo, "Nemo Action"), (std::vector<std::string>{g_exe, "%F"}));

    // Case differs: a different file here.
    g_exe = "/usr/local/bin/Quendrile";
    // Paths are compared case-sensitively, so a change only in case counts as a different program.
    EXPECT_EQ(status(), "stale");
    g_exe = "/usr/local/bin/quendrile";

    // One target removed by hand.
    std::remove(dolphin.c_str());
    // With two files present and one missing, the status is stale, neither enabled nor disabled.
    EXPECT_EQ(status(), "stale");

    // Remove deletes what is left. A second Remove with nothing to delete still reports disabled.
    EXPECT_EQ(set(commands::MenuChange::Remove), "disabled");
    EXPECT_NE(stat(script.c_str(), &st), 0);
    EXPECT_NE(stat(nemo.c_str(), &st), 0);
    EXPECT_EQ(set(commands::MenuChange::Remove), "disabled") << "removing what is not there succeeds";
    EXPECT_NE(log_text().find("context menu disabled"), std::string::npos);
}

// A program path holding a space, quotes and $ reaches each entry as one literal argument.
TEST_F(MenuEntryFiles, AwkwardProgramPathRunsExactlyThatProgram) {
    TempTree progs;
    // The folder name holds a single quote, double quotes, $HOME, backquotes and a percent sign,
    // each special to the shell, to Exec quoting or to field codes.
    const std::string dir = progs.path("it's \"odd\" $HOME `x` 50%");
    std::filesystem::create_directories(dir);
    g_exe = dir + "/quendrile";
    {
        std::ofstream f(g_exe);
        // The script at g_exe writes its first argument, with no newline, to the file named by
        // QD_OUT.
        f << "#!/bin/sh\nprintf '%s' \"$1\" > \"$QD_OUT\"\n";
    }
    chmod(g_exe.c_str(), 0755);
    ASSERT_EQ(set(commands::MenuChange::Add), "enabled");

    // GNOME Files runs the script with the selection in the environment.
    const std::string out = progs.path("out");
    const std::string chosen = progs.path("chosen folder");
    std::filesystem::create_directories(chosen);
    env.set("QD_OUT", out).set("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", chosen + "\n");
    const std::string script = data.path("nautilus/scripts/Analyze with Quendrile");
    // The script runs from /, so the path it passes on comes from the selection variable, with its
    // trailing newline dropped, not from the working folder.
    ASSERT_EQ(std::system(("cd / && " + platform::linux_impl::shell_quote(script)).c_str()), 0);
    EXPECT_EQ(read(out), chosen);
    // On a folder's background nothing is selected: the folder shown is the working folder.
    env.set("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", "");
    // With an empty selection, the script passes its working folder on, here the chosen folder.
    ASSERT_EQ(std::system(("cd " + platform::linux_impl::shell_quote(chosen) + " && " + platform::linux_impl::shell_quote(script)).c_str()), 0);
    EXPECT_EQ(read(out), chosen);

    // Both Exec lines parse back to the unaltered program path plus the field code.
    EXPECT_EQ(exec_argv(data.path("kio/servicemenus/quendrile-analyze.desktop"), "Desktop Action analyzeWithQuendrile"),
              (std::vector<std::string>{g_exe, "%f"}));
    EXPECT_EQ(exec_argv(data.path("nemo/actions/quendrile-analyze.nemo_action"), "Nemo Action"),
              (std::vector<std::string>{g_exe, "%F"}));
}

// ---- the command logic against the fake store, through the dispatcher ----

class MenuCommands : public ItemFixture {};

// fail_on makes the fake store fail when the named target is written. Targets are written in
// order, so only the first is stored and the status becomes stale.
TEST_F(MenuCommands, FailureOnTheSecondTargetStopsAndLeavesAMix) {
    menu->fail_on("dolphin-service-menu", "Permission denied (os error 13)");
    auto r = call(table, "set_context_menu", "{\"enabled\":true}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), platform::fill(platform::words().menu_change_failed, "Permission denied (os error 13)"));
    EXPECT_NE(log_text().find("ERROR: context menu update failed: Permission denied (os error 13)"),
              std::string::npos);
    const auto entries = menu->entries();
    ASSERT_EQ(entries.size(), 1u) << "later targets are not touched";
    EXPECT_EQ(entries.begin()->first, "nautilus-script");
    EXPECT_EQ(call(table, "context_menu_status").value(), "\"stale\"");

    // After fail_on is given empty strings, the next Add succeeds and stores all three entries.
    menu->fail_on("", "");
    EXPECT_EQ(call(table, "set_context_menu", "{\"enabled\":true}").value(), "\"enabled\"");
    EXPECT_EQ(menu->entries().size(), 3u);
    // A removal failing halfway keeps the first target removed.
    menu->fail_on("dolphin-service-menu", "Read-only file system (os error 30)");
    // Removal goes in the same order: the first target is already gone when the second fails,
    // leaving two entries.
    EXPECT_EQ(call(table, "set_context_menu", "{\"enabled\":false}").error(),
              platform::fill(platform::words().menu_change_failed, "Read-only file system (os error 30)"));
    EXPECT_EQ(menu->entries().count("nautilus-script"), 0u);
    EXPECT_EQ(menu->entries().size(), 2u);
}

TEST_F(MenuCommands, StatusRules) {
    const auto targets = platform::menu_targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(call(table, "context_menu_status").value(), "\"disabled\"");
    // Storing each target's expected_command for the fixture's program path makes the status
    // enabled. Changing any one entry makes it stale.
    for (const auto& t : targets) menu->put(std::string(t.key), platform::expected_command(t, "/opt/q/quendrile"));
    EXPECT_EQ(call(table, "context_menu_status").value(), "\"enabled\"");
    menu->put(std::string(targets[2].key), "something else");
    EXPECT_EQ(call(table, "context_menu_status").value(), "\"stale\"");
    EXPECT_FALSE(log_text().find("context menu") != std::string::npos) << "reading writes no line";
}

TEST_F(MenuCommands, NoExecutablePath) {
    // The lookup of the program path always fails here. Both status and set return
    // program_not_found filled with the OS error text, store no entry and log nothing.
    commands::ShellServices sv = services;
    sv.executable_path = &no_exe;
    const std::string no_program =
        platform::fill(platform::words().program_not_found, "No such file or directory (os error 2)");
    EXPECT_EQ(commands::context_menu_status(sv).error(), no_program);
    EXPECT_EQ(commands::set_context_menu(sv, commands::MenuChange::Add).error(), no_program);
    EXPECT_TRUE(menu->entries().empty());
    EXPECT_EQ(log_text(), "");
}

TEST(ExecutablePath, IsThisProgram) {
    auto p = platform::executable_path();
    ASSERT_TRUE(p.has_value());
    // executable_path resolves to the running test binary.
    EXPECT_TRUE(p->ends_with("/context_menu_test")) << *p;
}

}  // namespace
}  // namespace qd::test
