#pragma once
// Start-up: the composition root. Builds the state, the command table and a host (the desktop
// window or browser mode), and the hooks the host calls on its window thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/table.h"
#include "host/host.h"

namespace qd::app {

inline constexpr std::string_view kProductName = "Quendrile";
inline constexpr std::string_view kVersion = QD_VERSION;
inline constexpr std::string_view kAppId = "com.morvalent.quendrile";
inline constexpr std::string_view kNoticeText = "Copyright © " QD_COPYRIGHT_YEAR " Morvalent. All rights reserved.";
inline constexpr std::string_view kMainWindow = "main";

enum class RunMode { Desktop, Browser, Scan, Open, Diff };

struct RunOptions {
    RunMode mode = RunMode::Desktop;
    // The command line in order, the program's own path first; the launch folder comes from it.
    std::vector<std::string> args;
    std::uint16_t port = 0;  // browser mode; 0 picks a free port
    bool json = false;       // scan mode: the result as one JSON object
    bool open_page = false;  // browser mode: also open the page in the default browser
    // Scan history. Scan mode: also save the scan to `output` ("-": standard output) in
    // `format` ("qscan", "json", "csv"; empty: from the file's extension). Open mode: the saved
    // scan `open` (a .qscan file or a JSON export). Diff mode: the two scans in `diff`, old then
    // new, each a saved scan or a folder scanned now.
    std::string output;
    std::string format;
    std::string open;
    std::vector<std::string> diff;
    // Scan mode: what the scan leaves out. Patterns, then files of patterns (one a line), then
    // whether the walk stays on the scanned folder's file system.
    std::vector<std::string> exclude;
    std::vector<std::string> exclude_from;
    bool one_file_system = false;
};

// Runs the program until its window closes (desktop) or it is stopped (browser mode), or for one
// scan (the folder is args[1]). Returns the exit code: 0, also for a copy that handed its
// command line to a running one; 1 after "FATAL: {}" when the host cannot start; for a scan, 2
// when the folder text is no usable path, 1 when it names no folder, 130 when stopped; for
// --open and --diff, 1 when a file cannot be read as a scan.
int run(const RunOptions& options);
int run_browser(const RunOptions& options);

// The first argument after the program's path that is a usable folder, by the platform's rules.
std::optional<std::string> launch_folder_from_args(const std::vector<std::string>& args);

// The hooks, with the host they act on and its windows: null in browser mode, which has none,
// and then the window steps are skipped silently. Window thread.
void on_setup(host::DesktopWindows* windows);
void on_second_launch(host::Host& host, host::DesktopWindows* windows, const std::vector<std::string>& args,
                      std::string_view cwd);

// Adds the direct command `app_info` to the table.
void register_app_commands(commands::CommandTable& table);
std::string app_info_json();

}  // namespace qd::app
