// The freedesktop trash as this program fills it: its rules, the files it writes, the desktop's
// own view of them (GIO's trash:/// and its restore), and the move staying on the reached item
// while a folder above it is swapped for a link to somewhere else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/item_commands.h"
#include "commands/item_lookup.h"
#include "commands/state.h"
#include "platform/linux/trash_rules.h"
#include "platform/path.h"
#include "platform/trash.h"
#include "scan/walker.h"
#include "support/child.h"
#include "support/temp_tree.h"

namespace qd::test {
namespace {

namespace sfs = std::filesystem;
using namespace platform::linux_impl;

// Reads a whole file into a string, for comparing the trashinfo text, directorysizes and the file
// outside the tree.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// '/', '~', '.', '_' and '-' pass through. Every other byte, including each byte of a UTF-8
// character (é is C3 A9), becomes %XX in uppercase hex.
TEST(TrashRules, EscapingEntryNamesAndTheInfoText) {
    EXPECT_EQ(trash_escape("/home/u/a b/é%#~._-"), "/home/u/a%20b/%C3%A9%25%23~._-");
    EXPECT_EQ(trash_escape(std::string("x\n\xff", 3)), "x%0A%FF");

    // Attempt 0 keeps the bare name, and attempt n appends "." followed by n+1, so 1 gives ".2"
    // and 9 gives ".10".
    struct Case {
        std::string name;
        unsigned attempt;
        std::string want;
    };
    // 245 is 255 minus the 10 bytes of ".trashinfo". With ".2" the stem shrinks to 243 so the
    // total stays 245. In the last row 244 'a' plus the 2-byte é is 246 bytes, and cutting at 245
    // would split the é, so the name drops to 244.
    const std::string a245(245, 'a');
    const std::vector<Case> cases = {
        {"report.txt", 0, "report.txt"},
        {"report.txt", 1, "report.txt.2"},
        {"report.txt", 9, "report.txt.10"},
        {std::string(250, 'a'), 0, a245},                  // room for ".trashinfo" in one entry
        {std::string(250, 'a'), 1, std::string(243, 'a') + ".2"},
        {std::string(244, 'a') + "é", 0, std::string(244, 'a')},  // never half a character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20) + " #" + std::to_string(c.attempt));
        EXPECT_EQ(trash_entry_name(c.name, c.attempt), c.want);
        // The bound behind every row: entry name plus ".trashinfo" fits one 255-byte file name.
        EXPECT_LE(trash_entry_name(c.name, c.attempt).size() + 10, 255u);
    }

    // tm_year counts from 1900 and tm_mon from zero; the expected text shows them shifted back to
    // calendar values, with each field zero-padded.
    std::tm t{};
    t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 7, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 3;
    EXPECT_EQ(trash_info_text("/d/a b", t), "[Trash Info]\nPath=/d/a%20b\nDeletionDate=2026-12-07T09:05:03\n");
}

// Splits rel on '/' ("again/victim" gives {"again","victim"}) and opens the item from the scanned
// root's identity. On failure it exits with code 3, so the parent test sees a nonzero exit instead
// of a crash.
platform::OpenItem reach(const std::string& root, const std::string& rel, platform::EntryKind kind) {
    std::vector<std::string> parts;
    for (std::size_t pos = 0; pos <= rel.size();) {
        const std::size_t slash = std::min(rel.find('/', pos), rel.size());
        parts.push_back(rel.substr(pos, slash - pos));
        pos = slash + 1;
    }
    // The views point into parts, which stays alive until the item is opened.
    std::vector<std::string_view> names(parts.begin(), parts.end());
    auto item = platform::open_scanned_item(root, platform::path_identity(root), names, kind);
    if (!item) {
        std::fprintf(stderr, "could not reach %s\n", rel.c_str());
        std::exit(3);
    }
    return std::move(*item);
}

// args: data home, scanned folder. Trashes "victim", "again/victim" and the folder "dir".
int fd_trash_job(const std::vector<std::string>& args) {
    // Set before desktop_trash() is first called, so the trash is the one under the given data
    // home that the parent inspects as data/Trash.
    setenv("XDG_DATA_HOME", args[0].c_str(), 1);
    platform::Trash& trash = platform::desktop_trash();
    struct Step {
        const char* key;
        const char* rel;
        platform::EntryKind kind;
        // Passed to recycle_item; for the folder it is the size that shows up in directorysizes.
        std::uint64_t allocated;
    };
    for (const Step& s : {Step{"file", "victim", platform::EntryKind::File, 0},
                          Step{"again", "again/victim", platform::EntryKind::File, 0},
                          Step{"dir", "dir", platform::EntryKind::Folder, 12288}}) {
        platform::OpenItem item = reach(args[1], s.rel, s.kind);
        auto r = trash.recycle_item(item, s.allocated);
        // One "key=answer" line per step, read back by the parent through c.get: ok, changed, or
        // the error message.
        std::printf("%s=%s\n", s.key, r ? "ok" : (r.error().changed ? "changed" : r.error().message.c_str()));
    }
    return 0;
}
QD_CHILD_JOB("fd-trash", fd_trash_job);

// The desktop's own trash view, in a session bus of its own, with the given data home.
std::string gio_session(const std::string& data_home, const std::string& script) {
    // Quotes are single, so neither argument may contain one. dbus-run-session gives gio a private
    // bus, timeout 60 bounds a hung session, and stderr is discarded so only the listing comes
    // back. If popen fails, the result is an empty string.
    const std::string cmd = "XDG_DATA_HOME='" + data_home + "' timeout 60 dbus-run-session -- sh -c '" + script +
                            "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST(FreedesktopTrash, WritesWhatTheDesktopListsAndRestores) {
    TempTree t;
    // Sizes 9 and 4 tell the two "victim" files apart in the trash and after the restore.
    t.file("s/victim", 9).file("s/again/victim", 4).file("s/dir/inner", 5).dir("data/Trash");
    { std::ofstream(t.path("data/Trash/directorysizes")) << "4096 1700000000 old\n"; }
    ChildResult c = run_child_job("fd-trash", {t.path("data"), t.path("s")});
    ASSERT_EQ(c.exit_code, 0) << c.output;
    EXPECT_EQ(c.get("file"), "ok") << c.output;
    EXPECT_EQ(c.get("again"), "ok") << c.output;
    EXPECT_EQ(c.get("dir"), "ok") << c.output;

    const std::string trash = t.path("data/Trash");
    EXPECT_FALSE(sfs::exists(t.path("s/victim")));
    EXPECT_EQ(sfs::file_size(trash + "/files/victim"), 9u);
    EXPECT_EQ(sfs::file_size(trash + "/files/victim.2"), 4u) << "a second item of one name takes the next";
    EXPECT_TRUE(sfs::exists(trash + "/files/dir/inner"));
    // The second victim's info file must record its own original path, escaped as the trash writes
    // it.
    const std::string info = read_text(trash + "/info/victim.2.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + trash_escape(t.path("s/again/victim")) + "\nDeletionDate="))
        << info;
    struct stat st;
    ASSERT_EQ(stat((trash + "/info/dir.trashinfo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Each directorysizes line is "size mtime name"; the mtime is the one of the folder's
    // trashinfo file, read just above.
    EXPECT_EQ(read_text(trash + "/directorysizes"),
              "4096 1700000000 old\n12288 " + std::to_string(static_cast<long long>(st.st_mtime)) + " dir\n");

    // What the desktop shows of its trash, and its restore putting the item back where it was.
    if (!sfs::exists("/usr/libexec/gvfsd-trash")) GTEST_FAIL() << "gvfs is not installed (scripts/install-deps.sh)";
    const std::string listed = gio_session(t.path("data"), "gio list trash:///; gio trash --restore trash:///victim.2");
    EXPECT_NE(listed.find("victim.2\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("dir\n"), std::string::npos) << listed;
    // The desktop's restore reads the Path= line, so the 4-byte file returns to s/again.
    EXPECT_EQ(sfs::file_size(t.path("s/again/victim")), 4u) << "restored to its place";
    EXPECT_FALSE(sfs::exists(trash + "/files/victim.2"));
}

// ---- the swap race: T/a and the link T/alink -> OUT exchanged over and over during an action ----

// args: data home, base folder, mode (trash | permanent | rename), rounds.
int swap_race_job(const std::vector<std::string>& args) {
    setenv("XDG_DATA_HOME", args[0].c_str(), 1);
    // State goes under the base folder, so this child writes nothing of its own outside the test's
    // temporary tree.
    setenv("XDG_STATE_HOME", (args[1] + "/state").c_str(), 1);
    const std::string& base = args[1];
    const std::string mode = args[2];
    const int rounds = std::stoi(args[3]);
    commands::ShellServices services;
    services.trash = &platform::desktop_trash();
    // Each round lands in exactly one of done, refused or bad; touched counts rounds where OUT
    // changed, independently.
    int done = 0, refused = 0, bad = 0, touched = 0;
    for (int round = 0; round < rounds; ++round) {
        // Each round gets a fresh folder, so a half-finished round cannot disturb the next.
        const std::string r = base + "/" + std::to_string(round);
        const std::string tree = r + "/T", out = r + "/OUT";
        sfs::create_directories(tree + "/a/b");
        sfs::create_directories(out + "/b");
        std::ofstream(tree + "/a/b/inner.txt") << "inner";
        std::ofstream(out + "/b/precious.txt") << "precious";
        // OUT/b mirrors the name of T/a/b, so an action that follows T/a after a swap would reach
        // OUT/b instead.
        sfs::create_directory_symlink(out, tree + "/alink");

        commands::AppState state;
        {
            scan::Progress p;
            auto scanned = scan::scan_folder(tree, p);
            if (!scanned) return 4;
            auto g = commands::lock_tree(*state.stored_scan);
            // The scan is stored under number 1, the same number rename_node and delete_node
            // receive below.
            g.stored() = commands::StoredScan{std::move(*scanned), 1};
        }
        std::uint32_t b = 0;
        {
            auto g = commands::lock_tree(*state.stored_scan);
            const scan::ScanTree& t = g.stored()->tree;
            for (scan::NodeId c : t.children(0))
                if (t.name(c) == "a") b = t.children(c)[0];
        }

        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        // RENAME_EXCHANGE swaps both names in one step, so T/a is at every moment either the real
        // folder or the link to OUT.
        std::thread swapper([&] {
            const std::string x = tree + "/a", y = tree + "/alink";
            while (!stop.load(std::memory_order_relaxed))
                if (renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        });
        std::string answer;
        bool ok = false;
        if (mode == "rename") {
            auto res = commands::rename_node(state, 1, b, "b2");
            ok = res.has_value();
            if (!ok) answer = res.error().text();
        } else {
            auto res = commands::delete_node(state, services, 1, b,
                                             mode == "trash" ? commands::Delete::ToRecycleBin : commands::Delete::Permanent);
            ok = res.has_value() && res->deleted;
            if (!ok) answer = res ? std::string("deleted false") : res.error().text();
        }
        stop = true;
        swapper.join();
        // An odd count leaves the names exchanged; one more exchange puts the real folder back at
        // T/a.
        if (swaps % 2 == 1) renameat2(AT_FDCWD, (tree + "/a").c_str(), AT_FDCWD, (tree + "/alink").c_str(), RENAME_EXCHANGE);

        if (ok)
            ++done;
        else if (answer == commands::changed_message(tree + "/a/b"))
            ++refused;
        else {
            ++bad;
            std::printf("answer%d=%s\n", round, answer.c_str());
        }
        // OUT must still hold exactly its one entry b, with precious.txt unchanged and no b2 from
        // a rename that went astray.
        const bool outside_intact = sfs::exists(out + "/b/precious.txt") && !sfs::exists(out + "/b2") &&
                                    std::distance(sfs::directory_iterator(out), sfs::directory_iterator()) == 1 &&
                                    read_text(out + "/b/precious.txt") == "precious";
        if (!outside_intact) {
            ++touched;
            std::printf("touched%d=1\n", round);
        }
    }
    // Nothing from outside ever reached the trash.
    int precious_in_trash = 0;
    // Searches every trashed tree, since a trashed T/a/b or OUT/b would keep precious.txt one
    // level down.
    if (sfs::exists(args[0] + "/Trash/files"))
        for (const auto& e : sfs::recursive_directory_iterator(args[0] + "/Trash/files"))
            if (e.path().filename() == "precious.txt") ++precious_in_trash;
    std::printf("done=%d\nrefused=%d\nbad=%d\ntouched=%d\nprecious_in_trash=%d\n", done, refused, bad, touched,
                precious_in_trash);
    return 0;
}
QD_CHILD_JOB("swap-race", swap_race_job);

TEST(FreedesktopTrash, ActionsStayInsideTheTreeWhileAFolderAboveIsSwappedForALink) {
    for (const char* mode : {"trash", "permanent", "rename"}) {
        SCOPED_TRACE(mode);
        TempTree t;
        t.dir("data").dir("rounds");
        // 200 rounds per mode, each in its own child process with its own data home.
        ChildResult c = run_child_job("swap-race", {t.path("data"), t.path("rounds"), mode, "200"}, 300);
        ASSERT_EQ(c.exit_code, 0) << c.output;
        EXPECT_EQ(c.get("touched"), "0") << "the folder outside the tree was changed:\n" << c.output;
        EXPECT_EQ(c.get("precious_in_trash"), "0") << c.output;
        EXPECT_EQ(c.get("bad"), "0") << "every answer is done or the changed refusal:\n" << c.output;
        // With bad at 0, this checks that no round went uncounted.
        EXPECT_EQ(std::stoi(c.get("done")) + std::stoi(c.get("refused")), 200) << c.output;
    }
}

}  // namespace
}  // namespace qd::test
