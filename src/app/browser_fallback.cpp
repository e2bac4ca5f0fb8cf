#include "app/browser_fallback.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "host/assets.h"
#include "host/http/http_host.h"
#include "app/core.h"

namespace qd::app::detail {

namespace {

std::mutex g_notice_lock;
std::string g_notice;

}  // namespace

void set_startup_notice(std::string text) {
    std::lock_guard lock(g_notice_lock);
    g_notice = std::move(text);
}

std::string startup_notice() {
    std::lock_guard lock(g_notice_lock);
    return g_notice;
}

int run_in_browser(const RunOptions& options, std::unique_ptr<platform::InstanceListener> listener, const OpenAddress& open,
                   const FallbackTimes& times) {
    auto created = host::HttpHost::create({.assets = host::AssetStore(host::embedded_page_assets())});
    if (!created) return fatal(created.error());
    host::HttpHost& host = **created;

    Core core(options.args);
    core.bind(host, nullptr);  // no window of its own
    const auto serve = [&core, &host, &open](platform::InstanceListener& l) {
        l.serve({
            .on_request = [&core, &host, &open](platform::LaunchRequest request) {
                const auto folder = launch_folder_from_args(request.args);
                log_line(fmt::format("second launch, folder: {}", folder ? *folder : std::string("none")));
                if (folder) {
                    std::lock_guard lock(core.state.launch_lock);
                    core.state.launch_target = *folder;
                }
                if (auto opened = open(host.url()); !opened)
                    log_line(fmt::format("WARN: the browser could not be opened: {}", opened.error()));
            },
            .on_warning = [](std::string warning) { log_line(LogLevel::Warn, warning); },
        });
    };
    if (listener) serve(*listener);
    // The restart and the end of serving both let go of the single-instance name.
    std::mutex listener_lock;
    register_restart_elevated(core.table, options, listener, listener_lock, host, serve);

    log_line(fmt::format("showing the page in the browser at http://127.0.0.1:{}/", host.port()));
    if (auto opened = open(host.url()); !opened) {
        listener.reset();
        host.stop();
        core.finish();
        return fatal(fmt::format("the browser could not be opened: {}", opened.error()));
    }

    // The page keeps an event stream open while it is shown; the program ends once it has been
    // gone for a while, as a window's program ends with its window. The check runs on the
    // server's own loop, as a timer: no thread waits for it.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    bool visited = false;
    auto last_seen = start;
    host.start_timer(times.tick, [&] {
        const auto now = Clock::now();
        if (host.event_streams() > 0) {
            visited = true;
            last_seen = now;
            return true;
        }
        if (visited ? now - last_seen >= times.gone_after : now - start >= times.first_visit) {
            log_line(visited ? "the page was closed; ending" : "no page was opened; ending");
            host.stop();
            return false;
        }
        return true;
    });
    auto status = host.run(core.table, core.hooks);
    {
        std::lock_guard guard(listener_lock);
        listener.reset();
    }
    core.finish();
    if (!status) return fatal(status.error());
    return 0;
}

}  // namespace qd::app::detail
