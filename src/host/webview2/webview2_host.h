#pragma once
// The desktop window on Windows: one top-level window holding the system's web view, which
// shows the embedded page from a fixed virtual origin. Commands arrive as web messages (see
// bridge.h); events go back as web messages. The window thread is the thread that created the
// host and runs its message loop.

#include <expected>
#include <memory>
#include <string>

#include "host/assets.h"
#include "host/host.h"

namespace qd::host {

struct WebView2Options {
    std::string window_label;  // what find_window looks for
    std::string title;
    int width = 0, height = 0;          // inner size at start, in logical pixels
    int min_width = 0, min_height = 0;  // inner size the window never goes below
    AssetStore assets;
    bool developer_tools = false;
    std::wstring user_data_folder;  // the web view's profile; empty: beside the program
};

// Why the web view cannot be offered.
struct WebView2Unavailable {
    std::string text;
    bool runtime_missing = false;  // the loader works but no WebView2 runtime is installed
};

class WebView2Host final : public Shell, public DesktopWindows {
public:
    // Loads the web view's loader beside the program and asks it for an installed runtime; an
    // error when there is none. Makes the process per-monitor DPI aware (where the manifest did
    // not already) and the calling thread a COM apartment. Nothing is shown yet.
    static std::expected<std::unique_ptr<WebView2Host>, WebView2Unavailable> create(WebView2Options options);
    ~WebView2Host() override;

    // Creates the window and its web view; the window appears once the web view is ready. Runs
    // `hooks.on_setup` then, and returns when the window is closed or stop() was called. An
    // error when the web view could not be created: no window was shown then (see started()).
    Status run(Dispatcher& dispatcher, const Hooks& hooks) override;
    void stop() override;
    // Whether the web view came up during run(); false after an error means the user saw nothing.
    bool started() const;

    Status emit(std::string_view event, std::string json_payload) override;
    void post_to_window(std::function<void()> task) override;
    // Timers are the window's own (SetTimer, WM_TIMER in its message loop); none runs once the
    // window is closed.
    TimerId start_timer(std::chrono::milliseconds interval, TimerTick tick) override;
    void stop_timer(TimerId id) override;
    // The shell's common file dialogs (IFileOpenDialog, IFileSaveDialog), modal over the window.
    bool choose_file(FileChoice choice, FileChosenFn done) override;
    Window* find_window(std::string_view label) override;

    struct Impl;

private:
    explicit WebView2Host(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qd::host
