// The stop requests the command-line scan and browser mode watch: a request ends a wait with
// true, wake() ends the watcher's wait with false as soon as the work is done.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far longer than any wake may take: a wait that runs its course fails the checks below.
constexpr int kLongWaitMs = 60'000;

TEST(StopRequests, WakeEndsAWaitInProgressAndEveryLaterOne) {
    qd::platform::StopRequests requests;
    std::promise<void> waiting;
    const Clock::time_point start = Clock::now();
    auto waited = std::async(std::launch::async, [&] {
        waiting.set_value();
        return requests.wait(kLongWaitMs);
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(20ms);  // most likely inside the wait by now; before it works too
    requests.wake();
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready) << "wake() did not end the wait";
    EXPECT_FALSE(waited.get());
    EXPECT_FALSE(requests.wait(kLongWaitMs));
    EXPECT_LT(Clock::now() - start, 30s);
}

#ifndef _WIN32
TEST(StopRequests, ASignalToTheProcessIsARequest) {
    qd::platform::StopRequests requests;
    std::promise<void> waiting;
    auto waited = std::async(std::launch::async, [&] {
        waiting.set_value();
        return requests.wait(kLongWaitMs);
    });
    waiting.get_future().wait();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready) << "the signal did not end the wait";
    EXPECT_TRUE(waited.get());
    // Taken: the next wait sees no request.
    EXPECT_FALSE(requests.wait(10));
}
#endif

}  // namespace
