/*
 * Picks the run mode and runs browser mode, plus the hooks and the direct command the hosts share.
 * run raises the open-file limit, then dispatches on the mode. run_browser builds the HTTP host
 * and the shared Core, prints the page's address and serves until a stop request arrives, which a
 * watcher thread turns into host.stop. on_setup and on_second_launch act on the main window when
 * there is one, and a second launch's folder reaches the page as an open-path event.
 */
#include "app/app.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "commands/folder_arg.h"
#include "commands/item_commands.h"
#include "commands/json_writer.h"
#include "commands/scan_commands.h"
#include "commands/state.h"
#include "host/assets.h"
#include "host/http/http_host.h"
#include "app/browser_fallback.h"
#include "app/core.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace qd::app {

using detail::Core;
using detail::fatal;
using detail::title_with_version;

// host.run blocks until the server stops; afterwards done and wake release the watcher so it can
// be joined, and core.finish cancels any running walk before the exit code is chosen.
int run_browser(const RunOptions& options) {
    // Before any other thread: stop requests reach only the watcher below, which stops the
    // server cleanly.
    platform::StopRequests stop_requests;

    auto created = host::HttpHost::create(
        {.port = options.port, .assets = host::AssetStore(host::embedded_page_assets())});
    if (!created) return fatal(created.error());
    auto& host = **created;

    Core core(options.args);
    core.bind(host, nullptr);  // browser mode has no window

    fmt::print("{}\n", host.url());
    // Flushed at once so that a caller reading a pipe gets the address before host.run blocks.
    std::fflush(stdout);
    if (options.open_page) {
        if (auto opened = platform::open_in_browser(host.url()); !opened)
            log_line(fmt::format("WARN: the browser could not be started: {}", opened.error()));
    }

    std::atomic<bool> done{false};
    std::thread watcher([&] {
        // Waits in 200 ms slices so that a set done is noticed even with no stop request; wake
        // after the run cuts the last wait short.
        while (!done) {
            if (stop_requests.wait(200)) {
                host.stop();
                return;
            }
        }
    });
    auto status = host.run(core.table, core.hooks);
    done = true;
    stop_requests.wake();
    watcher.join();
    core.finish();
    if (!status) return fatal(status.error());
    return 0;
}

std::optional<std::string> launch_folder_from_args(const std::vector<std::string>& args) {
    // Starts at 1 to skip the program's own path; the first argument that normalizes wins, so with
    // two usable folders the earlier one is taken.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (auto folder = commands::normalize_folder_arg(args[i])) return folder;
    return std::nullopt;
}

void on_setup(host::DesktopWindows* windows) {
    log_line(fmt::format("{} {} started", kProductName, kVersion));
    host::Window* window = windows ? windows->find_window(kMainWindow) : nullptr;
    if (!window) return;
    if (auto r = window->set_title(title_with_version()); !r)
        log_line(fmt::format("WARN: set_title failed: {}", r.error()));
}

void on_second_launch(host::Host& host, host::DesktopWindows* windows, const std::vector<std::string>& args,
                      std::string_view) {
    const auto folder = launch_folder_from_args(args);
    log_line(fmt::format("second launch, folder: {}", folder ? *folder : std::string("none")));
    if (host::Window* window = windows ? windows->find_window(kMainWindow) : nullptr) {
        // Each window step runs only after the one before it succeeded, so the first failure is
        // the one logged.
        host::Status step = window->unminimize();
        if (step) step = window->show();
        if (step) step = window->set_focus();
        if (!step) log_line(fmt::format("WARN: focus failed: {}", step.error()));
    }
    if (folder) {
        if (auto r = host.emit("open-path", commands::json_string(*folder)); !r)
            log_line(fmt::format("WARN: open-path emit failed: {}", r.error()));
    }
}

std::string app_info_json() {
    const std::string notice = detail::startup_notice();
    return commands::app_info_json({kProductName, kVersion, kNoticeText, notice});
}

void register_app_commands(commands::CommandTable& table) {
    table.add("app_info", commands::Mode::Direct, {},
              [](const commands::Args&, commands::CommandContext&) -> host::Reply { return app_info_json(); });
}

int run(const RunOptions& options) {
    platform::raise_open_file_limit();
    switch (options.mode) {
        case RunMode::Browser: return run_browser(options);
        case RunMode::Scan: return detail::run_scan(options);
        case RunMode::Open: return detail::run_open(options);
        case RunMode::Diff: return detail::run_diff(options);
        // Desktop leaves the switch so that it and any mode not listed fall through to
        // run_desktop.
        case RunMode::Desktop: break;
    }
    return detail::run_desktop(options);
}

}  // namespace qd::app
