// Live updates against real folders: after changes made on disk below a scanned folder, the
// stored tree equals a fresh scan of it once the changes have settled, with the generation it
// had; through each watch the system offers (on Linux the file-system mark and the per-folder
// watches, the latter also past a tiny watch limit; on Windows the one watch of the whole tree).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "commands/live_updates.h"
#include "commands/scan_commands.h"
#include "commands/history_commands.h"
#include "commands/table.h"
#include "support/env_guard.h"
#include "support/fake_host.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"
#include "support/file_text.h"

namespace qd::commands {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Backend {
    const char* name;
    platform::WatchOptions options;
};

using test::slurp;

class Live : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        env.set("XDG_STATE_HOME", logs.root()).set("LOCALAPPDATA", logs.root());
        table.bind_host(host);
        register_scan_commands(table);
        register_history_commands(table);
        register_live_commands(table, [this](const std::string& root, std::size_t count,
                                             const platform::WatchFolderSource& folders, platform::WatchSink sink) {
            return platform::watch_tree(root, count, folders, std::move(sink), options());
        });
    }
    void TearDown() override { stop_live(state); }

    virtual platform::WatchOptions options() const { return GetParam().options; }

    json live_status() { return json::parse(test::call(table, "live_status").value()); }

    // Scans the tree (with `options`, start_scan's further arguments) and waits until the watch
    // follows it.
    std::uint64_t scan(json options = json::object()) {
        options["path"] = tree.root();
        const host::Reply r = test::call(table, "start_scan", options.dump());
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        const std::uint64_t generation = json::parse(r.value())["generation"];
        EXPECT_TRUE(wait_for([&] { return live_status()["watching"] == true; }, 10s)) << live_status().dump();
#ifdef _WIN32
        // Wine's server follows a folder below a watched root only once a program has opened
        // it since the watch began (Windows itself follows them all at once): one walk opens
        // every folder of the fixture.
        (void)test::scan_tree(tree.root());
        std::this_thread::sleep_for(200ms);
#endif
        return generation;
    }

    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }

    // The stored tree, as facts by path, with its generation.
    std::pair<std::map<std::string, test::Facts>, std::uint64_t> stored() {
        const SharedTreeGuard guard = lock_tree_shared(*state.stored_scan);
        EXPECT_TRUE(guard.stored().has_value());
        const auto& s = *guard.stored();
        EXPECT_EQ(test::check_invariants(s.tree, false), "");
        return {test::facts_by_path(s.tree), s.generation};
    }

    // Whether the stored tree comes to equal a fresh scan within `limit`; the difference when
    // it does not.
    ::testing::AssertionResult converges(std::uint64_t generation, std::chrono::milliseconds limit = 10s) {
        std::map<std::string, test::Facts> fresh, held;
        const bool same = wait_for(
            [&] {
                fresh = test::facts_by_path(test::scan_tree(tree.root()));
                auto [facts, g] = stored();
                held = std::move(facts);
                return g == generation && held == fresh;
            },
            limit);
        if (same) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure();
        for (const auto& [path, f] : fresh)
            if (!held.contains(path) || held[path] != f) failure << "\n  fresh " << path << ": " << f;
        for (const auto& [path, f] : held)
            if (!fresh.contains(path) || fresh[path] != f) failure << "\n  held  " << path << ": " << f;
        return failure;
    }

    test::TempTree logs;
    test::EnvGuard env;
    test::TempTree tree;
    test::TempTree outside;
    AppState state;
    test::FakeHost host;
    CommandTable table{state};  // last: joined before everything it uses goes away
};

void move(const std::string& from, const std::string& to) { fs::rename(fs::u8path(from), fs::u8path(to)); }

TEST_P(Live, ChangesOnDiskReachTheStoredTree) {
    tree.file("a/f1", 100).file("a/f2", 200).file("b/c/f3", 300).file("b/f4", 400).file("top", 5);
    outside.file("o/p/q", 7000).file("o/r", 70);
    const std::uint64_t generation = scan();

    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a file created", [&] { tree.file("a/new", 1234); }},
        {"a file grown", [&] { tree.file("a/f1", 99'000); }},
        {"a file created at the root", [&] { tree.file("root-file", 4321); }},
        {"a file deleted", [&] { tree.remove("a/f2"); }},
        {"a file renamed", [&] { tree.rename("b/f4", "b/f4-renamed"); }},
        {"a folder made with files in it", [&] { tree.file("d/e/g", 500).file("d/h", 600); }},
        {"a file in the new folder grown", [&] { tree.file("d/e/g", 5000); }},
        {"a folder renamed", [&] { tree.rename("b", "b2"); }},
        {"a file in the renamed folder", [&] { tree.file("b2/c/later", 77); }},
        {"a folder deleted", [&] { tree.remove("a"); }},
        {"a folder moved in from outside", [&] { move(outside.path("o"), tree.path("o-in")); }},
        {"a file below the moved-in folder", [&] { tree.file("o-in/p/more", 8); }},
        {"a folder moved out", [&] { move(tree.path("b2"), outside.path("b2-out")); }},
        {"a file in the moved-out folder (not ours any more)", [&] { outside.file("b2-out/after", 9); tree.file("top", 6); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t events = host.events("tree-changed").size();
        c.change();
        EXPECT_TRUE(converges(generation));
        // The event follows the change of the tree (it is sent once the tree lock is let go).
        EXPECT_TRUE(wait_for([&] { return host.events("tree-changed").size() > events; }, 2s))
            << "the page was not told";
    }
    // Every event names the generation the tree has, and carries the delta the page applies.
    for (const auto& e : host.events("tree-changed")) {
        const json payload = json::parse(e.payload);
        EXPECT_EQ(payload["generation"], generation);
        EXPECT_EQ(payload["delta"]["generation"], generation);
        EXPECT_TRUE(payload["root"].is_object());
    }
}

TEST_P(Live, PausedThenResumed) {
    tree.file("a/f", 1);
    const std::uint64_t generation = scan();
    const json paused = json::parse(test::call(table, "set_live", R"({"on":false})").value());
    EXPECT_EQ(paused["on"], false);
    EXPECT_EQ(paused["watching"], false);
    tree.file("a/g", 5000);
    std::this_thread::sleep_for(kLiveQuiet * 3);
    EXPECT_FALSE(stored().first.contains("a/g")) << "a paused tree changed";
    const json resumed = json::parse(test::call(table, "set_live", R"({"on":true})").value());
    EXPECT_EQ(resumed["on"], true);
    // What changed while paused is found without a further change on disk.
    EXPECT_TRUE(converges(generation));
    EXPECT_EQ(live_status()["watching"], true);
}

TEST_P(Live, ABurstInOneFolderIsOneRescan) {
    // A folder past the watch limit is seen only by its time at each check, so how often a
    // burst there is rescanned follows the checks, not the events.
    if (GetParam().options.folder_limit != 0) GTEST_SKIP() << "the folder is checked by time";
    tree.file("a/f", 1).dir("storm");
#ifdef _WIN32
    const std::size_t count = 3'000;  // file creation is slow under Wine
#else
    const std::size_t count = 100'000;
#endif
    const std::uint64_t generation = scan();
    const std::uint64_t before = live_status()["rescans"];
    const auto start = std::chrono::steady_clock::now();
    tree.many_files("storm", count, "s", [](std::size_t) -> std::uint64_t { return 1; });
    const auto lasted = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(converges(generation, 120s));
    // Whatever follows the last creation settles first.
    std::this_thread::sleep_for(kLiveQuiet * 3);
    EXPECT_TRUE(wait_for([&] { return live_status()["waiting"] == 0; }, 10s));
    // One rescan; a folder that keeps changing is rescanned once every kLiveLongest meanwhile.
    // On a loaded machine the creating thread itself may stall for longer than the quiet time,
    // which ends the burst early and starts a second one: one such gap is allowed (what this
    // guards against is a rescan per event or per read, thousands of them).
    const auto allowed = 2 + static_cast<std::uint64_t>(lasted / kLiveLongest);
    EXPECT_LE(live_status()["rescans"].get<std::uint64_t>() - before, allowed)
        << "creations took " << std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count() << " ms";
}

TEST_P(Live, WhatTheOptionsLeaveOutIsNotRescanned) {
    tree.file("build/out.o", 10).file("src/a.c", 5);
    scan(json{{"exclude", {"build/"}}});
    const std::uint64_t before = live_status()["rescans"];
    tree.file("build/more.o", 5000).file("build/deep/x.o", 7);
    std::this_thread::sleep_for(kLiveQuiet * 4);
    EXPECT_TRUE(wait_for([&] { return live_status()["waiting"] == 0; }, 5s));
    EXPECT_EQ(live_status()["rescans"].get<std::uint64_t>(), before) << "a change inside a left-out folder";
    tree.file("src/b.c", 6);
    EXPECT_TRUE(wait_for([&] { return stored().first.contains("src/b.c"); }, 10s));
    EXPECT_FALSE(stored().first.contains("build/more.o"));
}

TEST_P(Live, AnOpenedSavedScanIsNotWatched) {
    tree.file("a/f", 1);
    const std::uint64_t generation = scan();
    const std::string saved = outside.path("saved.qscan");
    const host::Reply save = test::call(table, "save_scan", json{{"generation", generation}, {"path", saved}}.dump());
    ASSERT_TRUE(save.has_value()) << save.error();
    ASSERT_TRUE(test::call(table, "open_scan", json{{"path", saved}}.dump()).has_value());
    EXPECT_EQ(live_status()["watching"], false);
    const std::size_t events = host.events("tree-changed").size();
    tree.file("a/g", 5);
    std::this_thread::sleep_for(kLiveQuiet * 3);
    EXPECT_EQ(host.events("tree-changed").size(), events);
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Watches, Live, ::testing::Values(Backend{"tree", {}}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(
    Watches, Live,
    ::testing::Values(Backend{"mark", {.backend = platform::WatchOptions::Backend::FileSystemMark}},
                      Backend{"folders", {.backend = platform::WatchOptions::Backend::FolderWatches}},
                      // Two folders watched; the rest checked by time.
                      Backend{"tiny_limit",
                              {.backend = platform::WatchOptions::Backend::FolderWatches,
                               .folder_limit = 2,
                               .check_period = std::chrono::milliseconds(200)}}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// The same, with the watch made to read only after a pause, so its queue overflows.
class LiveOverflow : public Live {
protected:
    platform::WatchOptions options() const override {
        platform::WatchOptions o = GetParam().options;
        o.read_delay = 1500ms;
        return o;
    }
};

TEST_P(LiveOverflow, AnOverflowedQueueRescansTheRoot) {
    tree.file("keep/x", 10).dir("burst");
    const std::uint64_t generation = scan();
    tree.many_files("burst", 40'000, "n", [](std::size_t i) -> std::uint64_t { return i % 7; });
    tree.file("keep/y", 20);
    EXPECT_TRUE(converges(generation, 60s));
    EXPECT_NE(slurp(logs.path("Quendrile/quendrile.log")).find("WARN: live updates lost events below"),
              std::string::npos);
}

// Wine loses the changes that come while no read is pending without reporting an overflow, so
// this runs on Linux only; Windows reports the overflow as a read of no bytes.
#ifndef _WIN32
INSTANTIATE_TEST_SUITE_P(
    Watches, LiveOverflow,
    ::testing::Values(Backend{"mark", {.backend = platform::WatchOptions::Backend::FileSystemMark}},
                      Backend{"folders", {.backend = platform::WatchOptions::Backend::FolderWatches}}),
    [](const auto& info) { return std::string(info.param.name); });
#else
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LiveOverflow);
#endif

}  // namespace
}  // namespace qd::commands
