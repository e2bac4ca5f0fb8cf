/*
 * Implements the recording test host: emits and window calls are logged under lock_, while timers
 * live in a separate map guarded by timer_lock_ and are driven by one background thread.
 * FakeWindow writes into its owning host's call list and error table, so both share lock_. Each
 * emit counts its attempt before any configured failure applies, posted tasks wait until
 * run_posted runs them on the calling thread, and the destructor stops and joins the timer thread.
 * The free functions turn a dispatcher's callback reply into a future and can wait on it.
 */
#include "support/fake_host.h"

#include <memory>
#include <stdexcept>

namespace qd::test {

host::Status FakeWindow::record(std::string call, const std::string& op) {
    // The call is recorded even when the operation then reports its configured error.
    std::lock_guard lock(host_.lock_);
    host_.window_calls_.push_back(std::move(call));
    const auto it = host_.window_errors_.find(op);
    if (it != host_.window_errors_.end()) return std::unexpected(it->second);
    return {};
}

host::Status FakeWindow::unminimize() { return record("unminimize", "unminimize"); }
host::Status FakeWindow::show() { return record("show", "show"); }
host::Status FakeWindow::set_focus() { return record("set_focus", "set_focus"); }
host::Status FakeWindow::set_title(std::string_view title) {
    return record("set_title:" + std::string(title), "set_title");
}

host::Status FakeHost::emit(std::string_view event, std::string json_payload) {
    std::lock_guard lock(lock_);
    // The attempt is counted and waiters woken before the failure paths, so failed and throwing
    // emits still satisfy wait_for_attempts.
    ++attempts_;
    changed_.notify_all();
    if (throw_on_emit_) throw std::runtime_error("transport broke");
    if (emit_error_) return std::unexpected(*emit_error_);
    events_.push_back({std::string(event), std::move(json_payload)});
    return {};
}

void FakeHost::post_to_window(std::function<void()> task) {
    std::lock_guard lock(lock_);
    posted_.push_back(std::move(task));
}

// Only the label "main" resolves; the one FakeWindow is shared by every caller.
host::Window* FakeHost::find_window(std::string_view label) { return label == "main" ? &window_ : nullptr; }

host::DesktopWindows* FakeHost::windows() {
    std::lock_guard lock(lock_);
    return has_window_ ? this : nullptr;
}

FakeHost::~FakeHost() {
    {
        std::lock_guard lock(timer_lock_);
        // Set under timer_lock_ so the thread sees it when woken; start_timer also returns 0 from
        // then on.
        closing_ = true;
    }
    timer_wake_.notify_all();
    if (timer_thread_.joinable()) timer_thread_.join();
}

host::TimerId FakeHost::start_timer(std::chrono::milliseconds interval, host::TimerTick tick) {
    std::lock_guard lock(timer_lock_);
    if (closing_) return 0;
    // Ids start at 1, which keeps them apart from the 0 returned after closing.
    const host::TimerId id = ++last_timer_;
    // The first tick is due one interval after start, e.g. 50 ms started at t ticks at t + 50 ms.
    timers_.emplace(id, Timer{interval, std::chrono::steady_clock::now() + interval, std::move(tick)});
    // The thread is started lazily by the first timer, and only once.
    if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { run_timers(); });
    timer_wake_.notify_all();
    return id;
}

void FakeHost::stop_timer(host::TimerId id) {
    {
        std::lock_guard lock(timer_lock_);
        timers_.erase(id);
    }
    timer_wake_.notify_all();
}

void FakeHost::hold_timers(bool held) {
    {
        std::lock_guard lock(timer_lock_);
        timers_held_ = held;
    }
    timer_wake_.notify_all();
}

std::size_t FakeHost::running_timers() const {
    std::lock_guard lock(timer_lock_);
    return timers_.size();
}

void FakeHost::run_timers() {
    std::unique_lock lock(timer_lock_);
    while (!closing_) {
        auto next = timers_.end();
        // Linear search for the earliest due timer; on a tie the lower id wins because the map is
        // ordered by id.
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (next == timers_.end() || it->second.due < next->second.due) next = it;
        // With nothing due or timers held, waits without a deadline until start, stop, hold or the
        // destructor notifies.
        if (next == timers_.end() || timers_held_) {
            timer_wake_.wait(lock);
            continue;
        }
        if (const auto due = next->second.due; std::chrono::steady_clock::now() < due) {
            // A wake before the deadline loops back, since the set of timers may have changed.
            timer_wake_.wait_until(lock, due);
            continue;
        }
        const host::TimerId id = next->first;
        // The tick is copied so a stop_timer during the unlocked call cannot destroy the function
        // being run.
        host::TimerTick tick = next->second.tick;
        // The next due time counts from when the tick runs, not from when it was due: interval 100
        // ms, due at 1000 but run at 1030, next is 1130.
        next->second.due = std::chrono::steady_clock::now() + next->second.interval;
        // Unlocked while it runs: a tick may stop timers, and emit takes the fake's other lock.
        lock.unlock();
        const bool again = tick();
        lock.lock();
        // Erased by id, since the iterator may be stale after unlocking; erasing a timer already
        // stopped does nothing.
        if (!again) timers_.erase(id);
    }
}

std::vector<FakeHost::Event> FakeHost::events() const {
    std::lock_guard lock(lock_);
    return events_;
}

std::vector<FakeHost::Event> FakeHost::events(std::string_view name) const {
    std::lock_guard lock(lock_);
    std::vector<Event> out;
    for (const Event& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

std::size_t FakeHost::emit_attempts() const {
    std::lock_guard lock(lock_);
    return attempts_;
}

bool FakeHost::wait_for_attempts(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    // The predicate is checked first, so attempts made before this call count.
    return changed_.wait_for(lock, timeout, [&] { return attempts_ >= n; });
}

std::vector<std::string> FakeHost::window_calls() const {
    std::lock_guard lock(lock_);
    return window_calls_;
}

void FakeHost::fail_emit(std::optional<std::string> error) {
    std::lock_guard lock(lock_);
    emit_error_ = std::move(error);
}

void FakeHost::throw_on_emit(bool on) {
    std::lock_guard lock(lock_);
    throw_on_emit_ = on;
}

void FakeHost::fail_window_op(const std::string& op, std::string error) {
    std::lock_guard lock(lock_);
    window_errors_[op] = std::move(error);
}

void FakeHost::set_has_window(bool has) {
    std::lock_guard lock(lock_);
    has_window_ = has;
}

std::size_t FakeHost::run_posted() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(lock_);
        // Tasks are taken under the lock and run without it, so a task may emit or post again; new
        // posts wait for the next call.
        tasks.swap(posted_);
    }
    for (auto& t : tasks) t();
    return tasks.size();
}

std::future<host::Reply> call_async(host::Dispatcher& d, std::string_view command,
                                    std::string_view args_json) {
    // The promise is shared with the callback so it stays alive after a timeout in call, and a
    // late reply still has somewhere to go.
    auto promise = std::make_shared<std::promise<host::Reply>>();
    auto answer = promise->get_future();
    const bool known = d.dispatch(command, args_json, [promise](host::Reply r) {
        promise->set_value(std::move(r));
    });
    if (!known) promise->set_value(std::unexpected(std::string("<not a command>")));
    return answer;
}

host::Reply call(host::Dispatcher& d, std::string_view command, std::string_view args_json,
                 std::chrono::milliseconds timeout) {
    auto answer = call_async(d, command, args_json);
    // On timeout the future is dropped and the dispatch keeps running.
    if (answer.wait_for(timeout) != std::future_status::ready)
        return std::unexpected(std::string("<no answer in time>"));
    return answer.get();
}

}  // namespace qd::test
