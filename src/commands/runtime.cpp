/*
 * Runs command work on two executors: CommandRuntime hands each task to an asio thread pool, and
 * SerialWorker keeps one thread that takes jobs in order from a mutex-guarded deque, woken by a
 * condition variable. That thread reaches Impl through a raw pointer, which stays valid because
 * the destructor joins the thread before impl_ is freed.
 */
#include "commands/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <deque>

namespace qd::commands {

// A null pointer skips the rethrow and, like an exception not derived from std::exception, yields
// "unknown exception".
std::string describe_failure(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

std::string failed_task_text(std::string_view failure) {
    return "The background task failed: " + std::string(failure);
}

struct CommandRuntime::Impl {
    explicit Impl(std::size_t threads) : pool(threads) {}
    asio::thread_pool pool;
};

CommandRuntime::CommandRuntime(std::size_t threads) {
    // On 4 logical processors this gives 8 threads; on 16 it gives 16.
    if (threads == 0) threads = std::max<std::size_t>(8, std::thread::hardware_concurrency());
    impl_ = std::make_unique<Impl>(threads);
}

CommandRuntime::~CommandRuntime() { join(); }

void CommandRuntime::post(std::function<void()> task) {
    asio::post(impl_->pool, [task = std::move(task)] {
        try {
            task();
        } catch (...) {
        }
    });
}

void CommandRuntime::join() { impl_->pool.join(); }

struct SerialWorker::Impl {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::thread thread;
};

SerialWorker::SerialWorker() : impl_(std::make_unique<Impl>()) {
    impl_->thread = std::thread([impl = impl_.get()] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock l(impl->lock);
                impl->wake.wait(l, [impl] { return impl->stopping || !impl->queue.empty(); });
                // Returns only once the queue is empty, so jobs queued before stopping still run.
                if (impl->queue.empty()) return;
                job = std::move(impl->queue.front());
                impl->queue.pop_front();
            }
            job();
        }
    });
}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard l(impl_->lock);
        // Set under the lock so the worker cannot test its wait condition between the change and
        // the notify and then sleep through the wake.
        impl_->stopping = true;
    }
    impl_->wake.notify_one();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void SerialWorker::enqueue(std::function<void()> job) {
    {
        std::lock_guard l(impl_->lock);
        impl_->queue.push_back(std::move(job));
    }
    impl_->wake.notify_one();
}

bool SerialWorker::on_worker() const { return std::this_thread::get_id() == impl_->thread.get_id(); }

}  // namespace qd::commands
