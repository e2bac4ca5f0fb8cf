#pragma once
// Browser mode: the page and the command bridge served over HTTP on the loopback interface, for
// any browser. Locked to one random token per run: the page gets it in the URL's fragment and
// sends it back as `Authorization: Bearer T` (or `?token=T` on /events, which EventSource needs).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "host/assets.h"
#include "host/host.h"

namespace qd::host {

struct HttpOptions {
    std::uint16_t port = 0;  // 0: any free port
    AssetStore assets;
    // A comment line keeps idle event streams open through proxies and browser timeouts.
    std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
    // From the start of waiting for a request (on a kept-alive connection too) to its last body
    // byte; a client slower than this is dropped.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
};

// 128 bits from the system's random source as 32 lower-case hex digits.
std::expected<std::string, std::string> random_token();

class HttpHost final : public Shell {
public:
    // Binds 127.0.0.1 and draws the token; nothing is served until `run`.
    static std::expected<std::unique_ptr<HttpHost>, std::string> create(HttpOptions options);
    ~HttpHost() override;

    int port() const;
    const std::string& token() const;
    // The address to open: http://127.0.0.1:PORT/#token=T
    std::string url() const;

    // Runs `hooks.on_setup` on the window thread, then serves until `stop`. Blocks the caller.
    // `dispatcher` and `hooks` must outlive the call.
    Status run(Dispatcher& dispatcher, const Hooks& hooks) override;
    // Ends `run`: open event streams close, waiting command calls answer 503. Any thread, any
    // number of times, before or during `run` or after it returned; does not wait for `run`.
    void stop() override;

    Status emit(std::string_view event, std::string json_payload) override;
    void post_to_window(std::function<void()> task) override;
    // Timers run on the server's event loop; after stop, none starts.
    TimerId start_timer(std::chrono::milliseconds interval, TimerTick tick) override;
    void stop_timer(TimerId id) override;

    // Event streams open right now: a page that is shown keeps one. Any thread.
    std::size_t event_streams() const;

    struct Impl;

private:
    explicit HttpHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qd::host
