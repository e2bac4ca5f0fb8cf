// The headless front end: one scan, then the totals and the largest items on stdout.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "commands/folder_arg.h"
#include "commands/json_writer.h"
#include "commands/progress_reporter.h"
#include "lib/core.h"
#include "platform/process.h"
#include "scan/tree.h"

namespace qd::lib::detail {

namespace {

std::string format_bytes(std::uint64_t n) {
    // Sums stop at the largest value instead of wrapping: such a total is a lower bound.
    if (n == UINT64_MAX) return "at least 16.0 EB";
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    if (n < 1024) return fmt::format("{} B", n);
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 6) {
        v /= 1024;
        ++u;
    }
    if (v >= 100) return fmt::format("{:.0f} {}", v, kUnits[u]);
    if (v >= 10) return fmt::format("{:.1f} {}", v, kUnits[u]);
    return fmt::format("{:.2f} {}", v, kUnits[u]);
}

// The live line on a terminal.
bool print_progress(scan::Progress& progress) {
    std::string cur = progress.current_text();
    if (cur.size() > 60) cur = "…" + cur.substr(cur.size() - 59);
    fmt::print(stderr, "\r\033[K{} files · {} folders · {} · {}", progress.files.load(), progress.dirs.load(),
               format_bytes(progress.bytes.load()), cur);
    std::fflush(stderr);
    return true;
}

int print_result(const scan::ScanTree& tree, bool json) {
    const auto root = tree.node_record(0);
    const auto page = tree.children_page(0);
    if (json) {
        std::string out = "{\"root\":";
        commands::append_node_record(out, *root);
        out += ",\"children\":";
        commands::append_child_page(out, page);
        // The root's error flag: some folder in the tree could not be read, so the totals
        // leave it out.
        out += root->error ? ",\"incomplete\":true}\n" : ",\"incomplete\":false}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    // A root with children was read; its error flag then stands for a folder below it.
    const bool unreadable = root->error && !root->has_children;
    fmt::print("{}\n{} in {} {} and {} {}{}, {} on disk\n", root->name, format_bytes(root->size), root->files,
               root->files == 1 ? "file" : "files", root->dirs, root->dirs == 1 ? "folder" : "folders",
               unreadable ? " (could not be read)" : "", format_bytes(root->allocated));
    if (root->error) fmt::print("Incomplete: some folders could not be read; the totals leave them out.\n");
    fmt::print("\n");
    const std::size_t shown = std::min<std::size_t>(20, page.items.size());
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& r = page.items[i];
        const double share =
            root->size ? 100.0 * static_cast<double>(r.size) / static_cast<double>(root->size) : 0.0;
        fmt::print("{:>10}  {:5.1f}%  {}{}\n", format_bytes(r.size), share, r.name, r.is_dir ? "/" : "");
    }
    return 0;
}

}  // namespace

int run_scan(const RunOptions& options) {
    const std::string typed = options.args.size() > 1 ? options.args[1] : std::string();
    const std::optional<std::string> folder = commands::normalize_folder_arg(typed);
    if (!folder) {
        fmt::print(stderr, "quendrile: {}\n", commands::folder_arg_message());
        return 2;
    }

    auto progress = std::make_shared<scan::Progress>();
    // Before the walk starts its threads: a stop request cancels the scan.
    platform::StopRequests stop_requests;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            if (stop_requests.wait(200)) {
                progress->stop.store(true);
                return;
            }
        }
    });
    // Also when the scan throws (out of memory), so the error reaches main's handler.
    struct JoinWatcher {
        std::atomic<bool>& done;
        std::thread& watcher;
        platform::StopRequests& stop_requests;
        ~JoinWatcher() {
            done = true;
            stop_requests.wake();
            if (watcher.joinable()) watcher.join();
        }
    } join_watcher{done, watcher, stop_requests};

    std::expected<scan::ScanTree, scan::ScanError> result = std::unexpected(scan::ScanError::Cancelled);
    {
        std::optional<commands::ProgressReporter> reporter;
        if (platform::stderr_is_terminal()) reporter.emplace(progress, print_progress);
        result = scan::scan_folder(*folder, *progress);
        if (reporter) {
            reporter->finish();
            fmt::print(stderr, "\r\033[K");
        }
    }
    done = true;
    stop_requests.wake();
    watcher.join();
    if (!result) {
        if (result.error() == scan::ScanError::Cancelled) {
            fmt::print(stderr, "Scan stopped.\n");
            return 130;
        }
        fmt::print(stderr, "quendrile: {} is not a folder or cannot be opened.\n", *folder);
        return 1;
    }
    return print_result(*result, options.json);
}

}  // namespace qd::lib::detail
