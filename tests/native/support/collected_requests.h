#pragma once
// What an instance listener hands on, in order: requests, and warnings as errors. Owns the
// listener, so its thread ends before the queue goes.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "platform/instance_lock.h"

namespace qd::test {

class Collected {
public:
    explicit Collected(std::unique_ptr<platform::InstanceListener> listener) : listener_(std::move(listener)) {
        listener_->serve({
            .on_request = [this](platform::LaunchRequest r) { push(std::move(r)); },
            .on_warning = [this](std::string w) { push(std::unexpected(std::move(w))); },
        });
    }
    // Waits as long as a loaded machine (or Wine) may need to pass a request on.
    std::expected<platform::LaunchRequest, std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); }))
            return std::unexpected(std::string("nothing arrived"));
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    ~Collected() { listener_.reset(); }

private:
    void push(std::expected<platform::LaunchRequest, std::string> item) {
        std::lock_guard lock(m_);
        items_.push_back(std::move(item));
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::expected<platform::LaunchRequest, std::string>> items_;
    std::unique_ptr<platform::InstanceListener> listener_;
};

}  // namespace qd::test
