#pragma once
// The command runtime: command tasks run on a fixed pool of worker threads; long work on the
// stored tree (a scan and its store, a rescan, a delete, a rename) runs on the one tree worker
// while the command task waits for it, so no thread is started per command. A failure inside
// the worker comes back as a description, never as an exception crossing the command.

#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace qd::commands {

// What went wrong in a failed task, for its log line: the exception's what(), or
// "unknown exception".
std::string describe_failure(std::exception_ptr failure);
// The sentence a command answers when its task failed that way.
std::string failed_task_text(std::string_view failure);

class CommandRuntime {
public:
    // `threads` 0: as many as the machine has logical processors, at least 8 (tasks may wait
    // on the tree lock during a rescan, and the others must still be served).
    explicit CommandRuntime(std::size_t threads = 0);
    // Waits for every posted task to finish.
    ~CommandRuntime();
    CommandRuntime(const CommandRuntime&) = delete;
    CommandRuntime& operator=(const CommandRuntime&) = delete;

    // Queues `task` on a worker. Any thread. An exception escaping `task` is swallowed (callers
    // catch their own at the command boundary).
    void post(std::function<void()> task);

    // Waits until every task posted so far has finished; no task may be posted afterwards.
    void join();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One thread that does queued work one item at a time, in the order it was handed over: every
// change of the stored tree runs here, so changes never overlap and no thread is started for a
// command. Lives as long as its owner; the destructor finishes what is queued.
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Runs `work` on the worker and waits for it (at once, in place, when called from the worker
    // itself). The error side describes a failure of the work itself (an exception escaping it).
    // Blocking: call from a command task, never from the window thread.
    template <class F>
    auto run(F&& work) -> std::expected<std::invoke_result_t<F&>, std::string>;

private:
    void enqueue(std::function<void()> job);
    bool on_worker() const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

template <class F>
auto SerialWorker::run(F&& work) -> std::expected<std::invoke_result_t<F&>, std::string> {
    using T = std::invoke_result_t<F&>;
    using Result = std::expected<T, std::string>;
    std::optional<Result> result;
    const auto body = [&] {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                result.emplace();
            } else {
                result.emplace(work());
            }
        } catch (...) {
            try {
                result.emplace(std::unexpect, describe_failure(std::current_exception()));
            } catch (...) {
                // No memory left even for the description: reported below.
            }
        }
    };
    if (on_worker()) {
        body();
    } else {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        try {
            enqueue([&] {
                body();
                std::lock_guard l(m);
                done = true;
                cv.notify_one();
            });
        } catch (...) {
            return Result(std::unexpect, describe_failure(std::current_exception()));
        }
        std::unique_lock l(m);
        cv.wait(l, [&] { return done; });
    }
    if (!result) return Result(std::unexpect, std::string("the task ended without a result"));
    return std::move(*result);
}

}  // namespace qd::commands
