// Start-up: app_info, the setup hook, and browser mode carrying a real scan's progress to an
// event stream and answering scans and cancels at once.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/scan_commands.h"
#include "commands/state.h"
#include "commands/table.h"
#include "host/http/http_host.h"
#include "app/app.h"
#include "support/env_guard.h"
#include "support/fake_host.h"
#include "support/temp_tree.h"
#include "support/test_assets.h"

namespace {

using namespace std::chrono_literals;

// Points both per-user state folder variables at a fresh temporary tree, so each test's log starts
// empty and `log()` reads only what that test wrote.
class StartUp : public ::testing::Test {
protected:
    qd::test::TempTree state_home;
    qd::test::EnvGuard env;
    // The log folder's variable on each system: both lead to state_home/Quendrile.
    void SetUp() override {
        env.set("XDG_STATE_HOME", state_home.root());
        env.set("LOCALAPPDATA", state_home.root());
    }
    // Reads the whole log file into one string. A log that was never created gives an empty
    // string, so the count and find checks fail and print the empty text.
    std::string log() {
        std::ifstream in(state_home.path("Quendrile/quendrile.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The reply is compared as exact bytes, so renaming, adding or reordering any field of the JSON
// breaks this test.
TEST_F(StartUp, AppInfoIsExact) {
    qd::commands::AppState state;
    qd::commands::CommandTable table(state);
    qd::app::register_app_commands(table);
    EXPECT_EQ(qd::test::call(table, "app_info"),
              qd::host::Reply(R"({"name":"Quendrile","version":"0.2.0","copyright":"Copyright © 2026 Morvalent. All rights reserved."})"));
}

// Three setups write to one log. A host with a window gets exactly one title call. One without a
// window gets no window call. One whose set_title fails must still finish its setup.
TEST_F(StartUp, SetupLogsAndTitlesTheWindow) {
    qd::test::FakeHost with_window;
    qd::app::on_setup(with_window.windows());
    EXPECT_EQ(with_window.window_calls(), std::vector<std::string>{"set_title:Quendrile 0.2.0"});

    qd::test::FakeHost browser;
    browser.set_has_window(false);
    qd::app::on_setup(browser.windows());
    EXPECT_TRUE(browser.window_calls().empty());

    qd::test::FakeHost failing;
    failing.fail_window_op("set_title", "no title today");
    qd::app::on_setup(failing.windows());

    // Four lines in all: the three start lines, one per setup, plus the warning from the failed
    // title.
    const std::string text = log();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    std::size_t started = 0;
    // Each match moves `p` one past its start, so every start line is counted once.
    for (std::size_t p = 0; (p = text.find(" Quendrile 0.2.0 started\n", p)) != std::string::npos; ++p) ++started;
    EXPECT_EQ(started, 3u) << text;
    EXPECT_NE(text.find(" WARN: set_title failed: no title today\n"), std::string::npos) << text;
}

// 300 files of 1000 bytes, spread by `i % 7` over folders d0 to d6, so the finished scan must
// report exactly 300 files.
TEST_F(StartUp, BrowserModeStreamsARealScansProgress) {
    qd::test::TempTree tree;
    for (int i = 0; i < 300; ++i) tree.file("d" + std::to_string(i % 7) + "/f" + std::to_string(i), 1000);

    qd::commands::AppState state;
    qd::commands::CommandTable table(state);
    // The real walk, held open long enough for the 200 ms reporter to speak.
    qd::commands::register_scan_commands(table, [](std::string_view path, qd::scan::Progress& p, auto) {
        auto result = qd::scan::scan_folder(path, p);
        std::this_thread::sleep_for(700ms);
        return result;
    });
    qd::test::TestAssets assets{{{"/index.html", "<!doctype html>"}}};
    // With port 0 the host picks a free port; `host.port()` gives it to the clients below.
    auto created = qd::host::HttpHost::create({.port = 0, .assets = assets.store()});
    ASSERT_TRUE(created) << created.error();
    auto& host = **created;
    table.bind_host(host);
    qd::host::Hooks hooks;
    // `run` blocks until `stop`, so it gets its own thread. Its result is read at the end and must
    // be true.
    auto running = std::async(std::launch::async, [&] { return host.run(table, hooks); });

    std::mutex m;
    std::string stream;
    std::atomic<bool> quit{false};
    // Subscribes to the event stream with the host's token and appends chunks under `m`. Returning
    // `!quit` from the callback ends the stream at the first chunk after `quit` is set.
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", host.port());
        c.Get(("/events?token=" + host.token()).c_str(), [&](const char* d, size_t n) {
            std::lock_guard lock(m);
            stream.append(d, n);
            return !quit;
        });
    });
    // Gives the reader time to connect before the scan starts, so the scan's progress events reach
    // it.
    std::this_thread::sleep_for(200ms);
    httplib::Client c("127.0.0.1", host.port());
    // The reply takes at least the 700 ms sleep, so the read timeout is set well above that.
    c.set_read_timeout(30, 0);
    auto res = c.Post("/ipc/start_scan", {{"Authorization", "Bearer " + host.token()}},
                      nlohmann::json{{"path", tree.root()}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_NE(res->body.find("\"files\":300"), std::string::npos) << res->body;
    {
        std::lock_guard lock(m);
        // Checked only after the reply, when the stream must already hold a progress event whose
        // files count is the final 300.
        EXPECT_NE(stream.find("event: scan-progress\ndata: {\"files\":300,"), std::string::npos) << stream;
    }
    // The order matters. `quit` lets the reader's callback end its stream, stop ends `run`, and
    // only then can the reader be joined and the run result read.
    quit = true;
    host.stop();
    reader.join();
    EXPECT_TRUE(running.get());
    table.shutdown();
}

// Through browser mode's real IPC: a small scan's answer and a cancel's CANCELLED come as soon as
// the work is done, not at the next progress tick (the bounds are many times what they take).
TEST_F(StartUp, BrowserModeAnswersScansAndCancelsWithoutWaitingForATick) {
    // `small` has three files of 1, 2 and 3 bytes; `held` is empty and serves only to make a scan
    // wait.
    qd::test::TempTree small;
    small.file("a", 1).file("b", 2).file("c", 3);
    qd::test::TempTree held;
    qd::commands::AppState state;
    qd::commands::CommandTable table(state);
    std::atomic<int> walks_held{0};
    // The folder `held` is walked only once its scan was cancelled.
    qd::commands::register_scan_commands(table, [&](std::string_view path, qd::scan::Progress& p, auto) {
        if (path == held.root()) {
            ++walks_held;
            while (!p.stop.load()) std::this_thread::sleep_for(1ms);
        }
        return qd::scan::scan_folder(path, p);
    });
    qd::test::TestAssets assets{{{"/index.html", "<!doctype html>"}}};
    auto created = qd::host::HttpHost::create({.port = 0, .assets = assets.store()});
    ASSERT_TRUE(created) << created.error();
    auto& host = **created;
    table.bind_host(host);
    qd::host::Hooks hooks;
    auto running = std::async(std::launch::async, [&] { return host.run(table, hooks); });
    const auto post = [&](const std::string& command, const std::string& body) {
        httplib::Client c("127.0.0.1", host.port());
        c.set_read_timeout(30, 0);
        return c.Post(("/ipc/" + command).c_str(), {{"Authorization", "Bearer " + host.token()}}, body,
                      "application/json");
    };
    // The median of a sorted copy; with five runs that is index 2, so one or two slow runs cannot
    // fail the timing checks.
    const auto median = [](std::vector<std::chrono::steady_clock::duration> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    constexpr int kRuns = 5;
    std::vector<std::chrono::steady_clock::duration> scans, cancels;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto res = post("start_scan", nlohmann::json{{"path", small.root()}}.dump());
        scans.push_back(std::chrono::steady_clock::now() - t0);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_NE(res->body.find("\"files\":3"), std::string::npos) << res->body;
    }
    for (int i = 0; i < kRuns; ++i) {
        auto scan = std::async(std::launch::async, [&] { return post("start_scan", nlohmann::json{{"path", held.root()}}.dump()); });
        // Waits up to about 10 s for the i-th held scan to reach its wait, so the cancel meets a
        // running scan rather than arriving first.
        for (int k = 0; k < 10000 && walks_held <= i; ++k) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(walks_held, i + 1);
        const auto t0 = std::chrono::steady_clock::now();
        auto cancelled = post("cancel_scan", "{}");
        ASSERT_TRUE(cancelled);
        // The cancel itself answers `null`. The cancelled scan's own request then answers 400 with
        // the quoted code.
        EXPECT_EQ(cancelled->body, "null");
        auto res = scan.get();
        cancels.push_back(std::chrono::steady_clock::now() - t0);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, "\"CANCELLED\"");
    }
    // A whole small scan must answer within one progress interval, and a cancel within half of
    // one. Either would take longer if the answer waited for the next tick.
    EXPECT_LT(median(scans), qd::commands::kProgressInterval);
    EXPECT_LT(median(cancels), qd::commands::kProgressInterval / 2);
    // The last scan that answered is the one stored.
    auto page = post("children", R"({"generation":)" + std::to_string(kRuns) + R"(,"id":0})");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << page->body;
    host.stop();
    EXPECT_TRUE(running.get());
    table.shutdown();
}

}  // namespace
