#pragma once
// The seam between the core and a shell (the desktop window or the browser-mode server).
// Nothing here depends on a toolkit; src/app wires a concrete host to the command table.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::host {

// Success or the host's error text.
using Status = std::expected<void, std::string>;

// A command's answer: the JSON text of its value, or an error text (one of the codes, or a
// sentence the page shows unchanged).
using Reply = std::expected<std::string, std::string>;

// Delivers a command's answer to the page. Callable once, from any thread; the host marshals
// the delivery to wherever its transport needs it.
using ReplyFn = std::function<void(Reply)>;

// A top-level window of a window shell. Every operation runs on the window thread.
class Window {
public:
    virtual ~Window() = default;
    virtual Status unminimize() = 0;
    virtual Status show() = 0;
    virtual Status set_focus() = 0;
    virtual Status set_title(std::string_view title) = 0;
};

// Start-up hooks a host calls on its window thread.
struct Hooks {
    std::function<void()> on_setup;
};

// What only the shells with windows of their own have (the desktop window on Linux and on
// Windows). Browser mode has none: its callers get no DesktopWindows at all and skip the window
// steps.
class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;
    // The window with this label, or nullptr. Window thread only.
    virtual Window* find_window(std::string_view label) = 0;
};

class Dispatcher;

// Names a running timer; 0 names none.
using TimerId = std::uint64_t;

// One turn of a timer; false ends the timer.
using TimerTick = std::function<bool()>;

// A file for the user to pick in the shell's own dialog.
struct FileChoice {
    enum class Mode { Open, Save };
    Mode mode = Mode::Open;
    std::string title;
    std::string suggested_name;  // Save: the name the dialog offers
    struct Filter {
        std::string label;     // "Saved scans (*.qscan)"
        std::string patterns;  // "*.qscan;*.json": the file names it shows
    };
    std::vector<Filter> filters;
};

// The picked file's full path, none when the user cancelled, or the shell's error text. Called
// once, on the window thread.
using FileChosenFn = std::function<void(std::expected<std::optional<std::string>, std::string>)>;

// What commands and start-up need of a host.
class Host {
public:
    virtual ~Host() = default;
    // Sends a named event with a JSON payload to every listener of the page. Any thread.
    virtual Status emit(std::string_view event, std::string json_payload) = 0;
    // Runs `task` on the window thread, after the current call returns. Any thread.
    virtual void post_to_window(std::function<void()> task) = 0;
    // Calls `tick` on the shell's own loop thread every `interval` (the first time one interval
    // from now) until it answers false or stop_timer is called; no thread sleeps for it. 0 when
    // the shell has stopped: `tick` never runs then. Any thread.
    virtual TimerId start_timer(std::chrono::milliseconds interval, TimerTick tick) = 0;
    // Ends the timer. At most one tick that had already begun may still run to its end, so a
    // caller whose tick must not run any more guards that itself. Unknown or ended ids are
    // ignored. Any thread, also from inside `tick`.
    virtual void stop_timer(TimerId id) = 0;
    // Shows the shell's own file dialog over its window and calls `done` with what the user
    // picked. False, and `done` is never called, when the shell has no dialogs (browser mode:
    // the page uses the browser's own). Any thread.
    virtual bool choose_file(FileChoice choice, FileChosenFn done) {
        (void)choice;
        (void)done;
        return false;
    }
};

// A shell the page runs in (the desktop window, browser mode). Every shell has the same life:
// created (nothing shown yet), run until its window is closed or it is stopped; while it runs
// it delivers events to the page and runs tasks on its window thread.
class Shell : public Host {
public:
    // Shows the page and serves its commands through `dispatcher`; calls `hooks.on_setup` once
    // on the window thread when serving has begun. Returns when the window is closed or stop()
    // is called. Once, on the thread that created the shell. `dispatcher` and `hooks` must
    // outlive the call.
    virtual Status run(Dispatcher& dispatcher, const Hooks& hooks) = 0;
    // Ends run(). Any thread, any number of times.
    virtual void stop() = 0;
};

// The command table as a host sees it.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // Starts `command` with its argument object (JSON text). Returns false when the name is not
    // a command; the host then rejects the call with its own text. Directly answered commands
    // call `reply` before returning, on the calling thread; the others answer later from a
    // worker. Called on the window thread.
    virtual bool dispatch(std::string_view command, std::string_view args_json,
                          ReplyFn reply) = 0;
};

}  // namespace qd::host
