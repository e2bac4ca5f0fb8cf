// The desktop window's loop timers and file dialogs in a real GTK main loop with its window and
// web view. Needs a display: CTest runs each suite under Xvfb in a process of its own
// (desktop_gtk_timers, desktop_gtk_dialogs); without one the cases are skipped.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>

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


// The file dialog opens over the window, answers the file the user accepted, and one still open
// when the window's loop ends answers as cancelled: a command waiting on it is never left hanging.
// Run in a process of its own (desktop_gtk_dialogs): one window host a process.
TEST(GtkHostFileDialog, AnswersThePickedFileAndCancelledAtTheEnd) {
    if (!has_display()) GTEST_SKIP() << "no display";
    qd::test::TestAssets assets{{{"/index.html", "<!doctype html><title>t</title>"}}};
    auto created = qd::host::GtkHost::create(
        {.app_id = "com.example.dialogs", .window_label = "main", .title = "t", .width = 300, .height = 200,
         .assets = assets.store()});
    if (!created) GTEST_SKIP() << created.error().text;
    qd::host::GtkHost& host = **created;
    const std::string folder = std::filesystem::temp_directory_path().string();

    using Answer = std::expected<std::optional<std::string>, std::string>;
    std::mutex m;
    std::vector<Answer> first, second;
    const auto record = [&](std::vector<Answer>& into) {
        return [&into, &m](Answer a) {
            std::lock_guard lock(m);
            into.push_back(std::move(a));
        };
    };
    const auto save = [] {
        qd::host::FileChoice c;
        c.mode = qd::host::FileChoice::Mode::Save;
        c.title = "Save scan";
        c.suggested_name = "picked.qscan";
        c.filters = {{"Saved scans (*.qscan)", "*.qscan"}};
        return c;
    };
    // The dialog on screen with this title, answered as the user would.
    const auto answer_dialog = [&](const char* title, int response) {
        host.post_to_window([title, response, folder] {
            // The list holds no references: answering a dialog may free others, so hold them.
            GList* all = gtk_window_list_toplevels();
            g_list_foreach(all, reinterpret_cast<GFunc>(+[](gpointer w, gpointer) { g_object_ref(w); }), nullptr);
            for (GList* it = all; it; it = it->next) {
                if (!GTK_IS_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
                GtkWindow* w = GTK_WINDOW(it->data);
                if (std::string_view(gtk_window_get_title(w) ? gtk_window_get_title(w) : "") != title) continue;
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), folder.c_str());
                gtk_dialog_response(GTK_DIALOG(w), response);
                break;
            }
            g_list_free_full(all, g_object_unref);
        });
    };
    std::thread driver;
    NoCommands dispatcher;
    qd::host::Hooks hooks;
    hooks.on_setup = [&] {
        driver = std::thread([&] {
            EXPECT_TRUE(host.choose_file(save(), record(first)));
            // The dialog takes a moment to be made; answer it until it has answered.
            EXPECT_TRUE(wait_until([&] {
                answer_dialog("Save scan", GTK_RESPONSE_ACCEPT);
                std::this_thread::sleep_for(20ms);
                std::lock_guard lock(m);
                return !first.empty();
            }));
            EXPECT_TRUE(host.choose_file(save(), record(second)));
            std::this_thread::sleep_for(200ms);
            host.stop();
        });
    };
    const auto status = host.run(dispatcher, hooks);
    if (driver.joinable()) driver.join();
    EXPECT_TRUE(status) << status.error();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0].has_value()) << first[0].error();
    EXPECT_EQ(first[0]->value_or(""), (std::filesystem::path(folder) / "picked.qscan").string());
    ASSERT_EQ(second.size(), 1u);
    ASSERT_TRUE(second[0].has_value());
    EXPECT_FALSE(second[0]->has_value());
}

}  // namespace
