#pragma once
// The desktop window: one GTK window holding a WebKitGTK web view that shows the embedded page
// from the app's own URI scheme. Commands arrive through the web view's script message handler
// "quendrile"; events reach the page through window.__quendrileEvent. The window thread is the
// GTK main loop.

#include <expected>
#include <memory>
#include <string>

#include "host/assets.h"
#include "host/host.h"

namespace qd::host {

struct GtkOptions {
    std::string app_id;        // names the single-instance socket and the GApplication
    std::string window_label;  // what find_window looks for
    std::string title;
    int width = 0, height = 0;          // inner size at start
    int min_width = 0, min_height = 0;  // inner size the window never goes below
    std::string icon_path;              // asset used as the window icon
    AssetStore assets;
    bool developer_tools = false;
};

// Why the desktop host could not start.
struct GtkStartError {
    std::string text;
    bool no_display = false;  // browser mode would still work
};

class GtkHost final : public Shell, public DesktopWindows {
public:
    // Opens the display. Does not create the window yet. An error when the display cannot be
    // used.
    static std::expected<std::unique_ptr<GtkHost>, GtkStartError> create(GtkOptions options);
    ~GtkHost() override;

    // Creates the window, runs `hooks.on_setup` once the loop runs, and returns when the window
    // is closed (or on SIGINT/SIGTERM, or stop()). Main thread only.
    Status run(Dispatcher& dispatcher, const Hooks& hooks) override;
    void stop() override;

    Status emit(std::string_view event, std::string json_payload) override;
    void post_to_window(std::function<void()> task) override;
    // Timers are GLib timeouts on the main loop.
    TimerId start_timer(std::chrono::milliseconds interval, TimerTick tick) override;
    void stop_timer(TimerId id) override;
    // GTK's file chooser (through the desktop portal where one runs), modal over the window.
    // A dialog still open when the window closes answers as cancelled.
    bool choose_file(FileChoice choice, FileChosenFn done) override;
    Window* find_window(std::string_view label) override;

    struct Impl;

private:
    explicit GtkHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qd::host
