#pragma once
// A host for command tests: records every event and window call, and can be told to fail; runs
// timers on a thread of its own, as a shell's loop would. Also helpers to call a dispatcher and
// wait for the answer.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host.h"

namespace qd::test {

class FakeHost;

class FakeWindow final : public host::Window {
public:
    explicit FakeWindow(FakeHost& host) : host_(host) {}
    host::Status unminimize() override;
    host::Status show() override;
    host::Status set_focus() override;
    host::Status set_title(std::string_view title) override;

private:
    host::Status record(std::string call, const std::string& op);
    FakeHost& host_;
};

class FakeHost final : public host::Host, public host::DesktopWindows {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    FakeHost() : window_(*this) {}
    ~FakeHost() override;

    host::Status emit(std::string_view event, std::string json_payload) override;
    void post_to_window(std::function<void()> task) override;
    host::TimerId start_timer(std::chrono::milliseconds interval, host::TimerTick tick) override;
    void stop_timer(host::TimerId id) override;
    host::Window* find_window(std::string_view label) override;

    // What a start-up hook gets: this fake as a window shell, or null as browser mode (after
    // set_has_window(false)).
    host::DesktopWindows* windows();
    // Timers started and not yet ended.
    std::size_t running_timers() const;
    // While held, no timer ticks (as a shell's loop that is busy elsewhere).
    void hold_timers(bool held);

    // Events delivered so far, in order (failed emits are not delivered).
    std::vector<Event> events() const;
    std::vector<Event> events(std::string_view name) const;
    // Emit calls made, delivered or not.
    std::size_t emit_attempts() const;
    // Waits until at least `n` emit calls were made; false on timeout.
    bool wait_for_attempts(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Window calls in order: "unminimize", "show", "set_focus", "set_title:<title>".
    std::vector<std::string> window_calls() const;

    // From now on emit answers this error (nullopt: deliver again).
    void fail_emit(std::optional<std::string> error);
    // Makes emit throw, as a broken transport might.
    void throw_on_emit(bool on);
    // A window operation ("unminimize", "show", "set_focus", "set_title") answers this error.
    void fail_window_op(const std::string& op, std::string error);
    // Whether windows() gives the fake's windows (browser mode has none).
    void set_has_window(bool has);

    // Runs the tasks posted to the window thread so far, on the calling thread; returns how many.
    std::size_t run_posted();

private:
    friend class FakeWindow;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::size_t attempts_ = 0;
    std::optional<std::string> emit_error_;
    bool throw_on_emit_ = false;
    std::map<std::string, std::string> window_errors_;
    std::vector<std::string> window_calls_;
    std::vector<std::function<void()>> posted_;
    bool has_window_ = true;
    FakeWindow window_;

    struct Timer {
        std::chrono::milliseconds interval;
        std::chrono::steady_clock::time_point due;
        host::TimerTick tick;
    };
    void run_timers();
    mutable std::mutex timer_lock_;
    std::condition_variable timer_wake_;
    std::map<host::TimerId, Timer> timers_;
    host::TimerId last_timer_ = 0;
    bool closing_ = false;
    bool timers_held_ = false;
    std::thread timer_thread_;
};

// Dispatches and waits for the answer. A name the dispatcher does not know answers the text
// "<not a command>".
host::Reply call(host::Dispatcher& d, std::string_view command, std::string_view args_json = "{}",
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Dispatches and returns the pending answer.
std::future<host::Reply> call_async(host::Dispatcher& d, std::string_view command,
                                    std::string_view args_json = "{}");

}  // namespace qd::test
