#pragma once
// Internal to src/app: what both run modes share.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/find_commands.h"
#include "commands/folder_arg.h"
#include "commands/history_commands.h"
#include "commands/item_commands.h"
#include "commands/json_writer.h"
#include "commands/live_updates.h"
#include "commands/scan_commands.h"
#include "commands/session_commands.h"
#include "commands/scan_options.h"
#include "commands/state.h"
#include "commands/table.h"
#include "commands/treemap_commands.h"
#include "app/app.h"
#include "log/log.h"
#include "platform/instance_lock.h"
#include "platform/process.h"

namespace qd::app::detail {

constexpr int kWidth = 1100, kHeight = 740, kMinWidth = 760, kMinHeight = 480;

inline std::string title_with_version() { return fmt::format("{} {}", kProductName, kVersion); }

// Where a second copy's relative folder arguments start from.
inline std::string current_dir() { return platform::current_folder(); }

inline int fatal(std::string_view text) {
    log_line(fmt::format("FATAL: {}", text));
    fmt::print(stderr, "quendrile: {}\n", text);
    return 1;
}

// The state, the table and the hooks that both hosts share.
struct Core {
    commands::AppState state;
    commands::CommandTable table;
    host::Hooks hooks;

    explicit Core(const std::vector<std::string>& args)
        : state(launch_folder_from_args(args)), table(state) {
        commands::register_scan_commands(table);
        commands::register_item_commands(table);
        commands::register_find_commands(table);
        commands::register_treemap_commands(table);
        commands::register_history_commands(table);
        commands::register_session_commands(table);
        commands::register_scan_option_commands(table);
        commands::register_live_commands(table);
        register_app_commands(table);
    }
    // `windows`: the shell's windows, null for browser mode.
    void bind(host::Host& h, host::DesktopWindows* windows) {
        table.bind_host(h);
        hooks.on_setup = [windows] { on_setup(windows); };
    }
    // Closing the program stops a running walk rather than waiting for it; a delete or rename
    // under way is let finish.
    void finish() {
        (void)commands::cancel_scan(state);
        commands::stop_live(state);
        table.shutdown();
    }
};

// Hands each later copy's command line to on_second_launch on the host's window thread, and
// logs the peers it refused. The listener must not outlive the host.
inline void serve_second_launches(platform::InstanceListener& listener, host::Host& h,
                                  host::DesktopWindows* windows) {
    listener.serve({
        .on_request = [&h, windows](platform::LaunchRequest request) {
            h.post_to_window([&h, windows, request = std::move(request)] {
                on_second_launch(h, windows, request.args, request.cwd);
            });
        },
        .on_warning = [](std::string warning) { log_line(LogLevel::Warn, warning); },
    });
}

// How long a copy that let go of the single-instance name waits for a copy that took it
// meanwhile.
inline constexpr std::chrono::seconds kReclaimWait{10};

// The page's "restart as administrator" (restart_elevated {path}): an elevated copy of the
// program on `path`, this copy ending (`shell` stopped) once that one exists. The single-
// instance name is let go of first, so that the new copy becomes the running one instead of
// handing its folder back to this copy and ending; when the user declines (or the start fails)
// this copy claims the name again (`serve` then serves the new listener) and stays. `lock`
// guards `listener` against the shell's own end, which lets go of it too.
inline void register_restart_elevated(commands::CommandTable& table, const RunOptions& options,
                                      std::unique_ptr<platform::InstanceListener>& listener, std::mutex& lock,
                                      host::Shell& shell, std::function<void(platform::InstanceListener&)> serve) {
    table.add("restart_elevated", commands::Mode::Task, {{"path", commands::ArgType::String}},
              [&options, &listener, &lock, &shell, serve = std::move(serve)](
                  const commands::Args& a, commands::CommandContext&) -> host::Reply {
                  const auto folder = commands::normalize_folder_arg(a.text("path"));
                  if (!folder) return std::unexpected(std::string(commands::folder_arg_message()));
                  std::lock_guard guard(lock);
                  listener.reset();
                  const auto started = platform::start_elevated_copy({*folder});
                  if (started) {
                      log_line(fmt::format("restarting as administrator on {}", *folder));
                      shell.stop();
                      return std::string(commands::kJsonNull);
                  }
                  // Nothing of this copy's own command line goes to a copy that took the name
                  // meanwhile.
                  const platform::LaunchRequest bare{
                      {options.args.empty() ? std::string("quendrile") : options.args.front()}, current_dir()};
                  if (auto again = platform::claim_instance(kAppId, bare, kReclaimWait)) {
                      if (auto* first = std::get_if<platform::FirstInstance>(&*again)) {
                          listener = std::move(first->listener);
                          serve(*listener);
                      }
                  } else {
                      log_line(LogLevel::Warn, again.error());
                  }
                  return std::unexpected(started.error());
              });
}

// The desktop window, in a program of its own so that the other modes do not load the
// toolkit and the web engine (a few hundred shared objects) at every start.
int run_desktop(const RunOptions& options);

// One scan from the command line, with a live line on a terminal.
int run_scan(const RunOptions& options);
int run_open(const RunOptions& options);
int run_diff(const RunOptions& options);

}  // namespace qd::app::detail
