#include "commands/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>

namespace qd::commands {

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

}  // namespace qd::commands
