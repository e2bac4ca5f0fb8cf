/*
 * Starts the program either as a desktop window through the GTK host or as a local HTTP server for
 * a browser, after raising the open-file limit. Both paths build a Core, bind it to the host,
 * block in the host's run loop, and then call Core::finish before turning a failed status into
 * exit code 1. Core owns the app state, the command table with the scan, item and app commands,
 * and the setup and second-launch hooks that the host calls back into.
 */
#include "lib/app.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "commands/folder_arg.h"
#include "commands/item_commands.h"
#include "commands/json_writer.h"
#include "commands/scan_commands.h"
#include "commands/state.h"
#include "host/assets.h"
#include "host/gtk/gtk_host.h"
#include "host/http/http_host.h"
#include "lib/log.h"
#include "platform/fs.h"

namespace qd::lib {

namespace {

constexpr int kWidth = 1100, kHeight = 740, kMinWidth = 760, kMinHeight = 480;

std::string title_with_version() { return fmt::format("{} {}", PRODUCT_NAME, VERSION); }

// Starts with a 4096-byte buffer and doubles it (8192, 16384, …) for as long as getcwd fails with
// ERANGE; any other failure gives an empty string.
std::string current_dir() {
    std::string buf(4096, '\0');
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    // getcwd leaves the rest of the buffer as NULs, so the string is cut at the first one.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

// Logs the text and also prints it, then returns 1 so callers can hand it straight back as the
// exit code.
int fatal(std::string_view text) {
    log_line(fmt::format("FATAL: {}", text));
    fmt::print(stderr, "quendrile: {}\n", text);
    return 1;
}

// The state, the table and the hooks that both hosts share.
struct Core {
    // Declared before table, which is built from a reference to it, so this member order must
    // stay.
    commands::AppState state;
    commands::CommandTable table;
    host::Hooks hooks;

    explicit Core(const std::vector<std::string>& args)
        : state(launch_folder_from_args(args)), table(state) {
        commands::register_scan_commands(table);
        commands::register_item_commands(table);
        register_app_commands(table);
    }
    // The hooks capture the host by reference; in both run functions the host is declared before
    // the Core, so it outlives the Core.
    void bind(host::Host& h) {
        table.bind_host(h);
        hooks.on_setup = [&h] { on_setup(h); };
        hooks.on_second_launch = [&h](std::vector<std::string> args, std::string cwd) {
            on_second_launch(h, args, cwd);
        };
    }
    // Closing the program stops a running walk rather than waiting for it; a delete or rename
    // under way is let finish.
    void finish() {
        (void)commands::cancel_scan(state);
        table.shutdown();
    }
};

int run_desktop(const RunOptions& options) {
    host::GtkOptions gtk;
    gtk.app_id = APP_ID;
    gtk.window_label = MAIN_WINDOW;
    gtk.title = PRODUCT_NAME;
    gtk.width = kWidth;
    gtk.height = kHeight;
    gtk.min_width = kMinWidth;
    gtk.min_height = kMinHeight;
    gtk.icon_path = "/logo.png";
    gtk.assets = host::AssetStore(host::embedded_page_assets());
#ifdef NDEBUG
    gtk.developer_tools = false;
#else
    gtk.developer_tools = true;
#endif
    gtk.args = options.args;
    gtk.cwd = current_dir();

    auto created = host::GtkHost::create(std::move(gtk));
    if (!created) {
        const int rc = fatal(created.error().text);
        if (created.error().no_display)
            fmt::print(stderr, "quendrile: `quendrile --serve` runs Quendrile in a browser and needs no display.\n");
        return rc;
    }
    // Another running copy took this launch, so the process exits successfully without building a
    // Core.
    if (std::holds_alternative<host::HandedOverToRunningCopy>(*created)) return 0;
    auto& host = *std::get<std::unique_ptr<host::GtkHost>>(*created);

    Core core(options.args);
    core.bind(host);
    auto status = host.run(core.table, core.hooks);
    // Runs whether or not run succeeded, so a walk is cancelled before the error is reported.
    core.finish();
    if (!status) return fatal(status.error());
    return 0;
}

int run_browser(const RunOptions& options) {
    // Every thread started from here on inherits the mask, so SIGINT and SIGTERM reach only the
    // watcher below, which stops the server cleanly.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto created = host::HttpHost::create(
        {.port = options.port, .assets = host::AssetStore(host::embedded_page_assets())});
    if (!created) return fatal(created.error());
    auto& host = **created;

    Core core(options.args);
    core.bind(host);

    // Flushed at once so a reader of a pipe sees the address before the server blocks in run.
    fmt::print("{}\n", host.url());
    std::fflush(stdout);

    std::atomic<bool> done{false};
    // Waits at most 200 ms at a time, so after done is set it exits within one tick; a positive
    // return from sigtimedwait is a caught stop signal.
    std::thread watcher([&] {
        const timespec tick{0, 200'000'000};
        while (!done) {
            if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
                host.stop();
                return;
            }
        }
    });
    auto status = host.run(core.table, core.hooks);
    // Set before join, otherwise the watcher would loop forever when no signal came.
    done = true;
    watcher.join();
    core.finish();
    if (!status) return fatal(status.error());
    return 0;
}

}  // namespace

// Skips args[0]; the first later argument that normalize_folder_arg accepts wins, and the rest are
// ignored.
std::optional<std::string> launch_folder_from_args(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (auto folder = commands::normalize_folder_arg(args[i])) return folder;
    return std::nullopt;
}

void on_setup(host::Host& host) {
    log_line(fmt::format("{} {} started", PRODUCT_NAME, VERSION));
    host::Window* window = host.find_window(MAIN_WINDOW);
    if (!window) return;
    if (auto r = window->set_title(title_with_version()); !r)
        log_line(fmt::format("WARN: set_title failed: {}", r.error()));
}

// Restores, shows and focuses the window in that order, stopping at the first failed step, and
// still emits open-path afterwards; the working directory is not used.
void on_second_launch(host::Host& host, const std::vector<std::string>& args, std::string_view) {
    const auto folder = launch_folder_from_args(args);
    log_line(fmt::format("second launch, folder: {}", folder ? *folder : std::string("none")));
    if (host::Window* window = host.find_window(MAIN_WINDOW)) {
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
    return commands::app_info_json({PRODUCT_NAME, VERSION, NOTICE_TEXT});
}

// A direct command with no arguments that replies with the product name, version and notice as
// JSON.
void register_app_commands(commands::CommandTable& table) {
    table.add("app_info", commands::Mode::Direct, {},
              [](const commands::Args&, commands::CommandContext&) -> host::Reply { return app_info_json(); });
}

int run(const RunOptions& options) {
    platform::raise_open_file_limit();
    return options.mode == RunMode::Browser ? run_browser(options) : run_desktop(options);
}

}  // namespace qd::lib
