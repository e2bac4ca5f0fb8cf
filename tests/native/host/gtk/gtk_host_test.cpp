// The desktop window's loop timers in a real GTK main loop with its window and web view. Needs
// a display: CTest runs it under Xvfb (desktop_gtk_timers); without one the cases are skipped.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "host/gtk/gtk_host.h"
#include "support/test_assets.h"

namespace {

using namespace std::chrono_literals;

class NoCommands final : public qd::host::Dispatcher {
public:
    bool dispatch(std::string_view, std::string_view, qd::host::ReplyFn) override { return false; }
};

bool has_display() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

TEST(GtkHostTimers, TickOnTheMainLoopUntilEndedFromAnyThread) {
    if (!has_display()) GTEST_SKIP() << "no display";
    qd::test::TestAssets assets{{{"/index.html", "<!doctype html><title>t</title>"}}};
    auto created = qd::host::GtkHost::create(
        {.app_id = "com.example.timers", .window_label = "main", .title = "t", .width = 300, .height = 200,
         .assets = assets.store()});
    if (!created) GTEST_SKIP() << created.error().text;
    qd::host::GtkHost& host = **created;

    std::mutex m;
    std::set<std::thread::id> threads;
    const auto note = [&] {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
    };
    std::atomic<int> own{0}, outside{0}, from_thread{0}, at_stop{-1};
    std::thread driver;
    NoCommands dispatcher;
    qd::host::Hooks hooks;
    hooks.on_setup = [&] {
        host.start_timer(5ms, [&] {
            note();
            return ++own < 3;  // ends itself on its third tick
        });
        const qd::host::TimerId stopped = host.start_timer(5ms, [&] {
            note();
            ++outside;
            return true;
        });
        driver = std::thread([&, stopped] {
            // Started and stopped from another thread; the ticks still come on the main loop.
            host.start_timer(5ms, [&] {
                note();
                return ++from_thread < 2;
            });
            EXPECT_TRUE(wait_until([&] { return outside >= 2; }));
            host.stop_timer(stopped);
            at_stop = outside.load();
            EXPECT_TRUE(wait_until([&] { return own == 3 && from_thread == 2; }));
            std::this_thread::sleep_for(60ms);
            host.stop();
        });
    };
    const std::thread::id loop = std::this_thread::get_id();
    const auto status = host.run(dispatcher, hooks);
    if (driver.joinable()) driver.join();
    EXPECT_TRUE(status) << status.error();
    EXPECT_EQ(own, 3);
    EXPECT_EQ(from_thread, 2);
    EXPECT_GE(at_stop, 2);
    EXPECT_LE(outside, at_stop + 1);
    EXPECT_EQ(threads, std::set<std::thread::id>{loop});
}

}  // namespace
