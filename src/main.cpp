// Command line: options are parsed before anything else runs.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/json_writer.h"
#include "lib/app.h"
#include "platform/fs.h"
#include "scan/tree.h"

namespace {

constexpr const char* kUsage =
    "Usage: quendrile [FOLDER]\n"
    "       quendrile --serve [--port N] [FOLDER]\n"
    "       quendrile --scan FOLDER [--json]\n"
    "       quendrile --help | --version\n"
    "\n"
    "Shows what fills a drive. Without options it opens the window (and scans FOLDER when given);\n"
    "a second start hands FOLDER to the window already open.\n"
    "\n"
    "  --serve        run in a browser instead: serve the page on 127.0.0.1 and print its address\n"
    "  --port N       with --serve: the port to listen on (default 0: any free port)\n"
    "  --scan FOLDER  scan FOLDER once and print its totals and its 20 largest items\n"
    "  --json         with --scan: print {\"root\": ..., \"children\": ...} as compact JSON\n"
    "  --help         show this text\n"
    "  --version      show the version\n";

struct Options {
    bool help = false, version = false, scan = false, json = false, serve = false;
    std::optional<std::uint16_t> port;
    std::string folder;
};

// The options that select a mode; a command line without any of them opens the window.
bool is_mode_option(std::string_view a) {
    return a == "--serve" || a == "--port" || a == "--scan" || a == "--json" || a == "--help" ||
           a == "-h" || a == "--version";
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::atomic<qd::scan::Progress*> g_progress{nullptr};

extern "C" void on_interrupt(int) {
    if (auto* p = g_progress.load()) p->stop.store(true);
}

std::string format_bytes(std::uint64_t n) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    if (n < 1024) return fmt::format("{} B", n);
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 5) {
        v /= 1024;
        ++u;
    }
    if (v >= 100) return fmt::format("{:.0f} {}", v, kUnits[u]);
    if (v >= 10) return fmt::format("{:.1f} {}", v, kUnits[u]);
    return fmt::format("{:.2f} {}", v, kUnits[u]);
}

int run_scan(const Options& opt) {
    qd::platform::raise_open_file_limit();
    qd::scan::Progress progress;
    g_progress.store(&progress);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // Live progress line on a terminal, every 200 ms.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread reporter;
    const bool live = isatty(STDERR_FILENO);
    if (live) {
        reporter = std::thread([&] {
            std::unique_lock lock(m);
            while (!cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; })) {
                std::string cur = progress.current_text();
                if (cur.size() > 60) cur = "…" + cur.substr(cur.size() - 59);
                fmt::print(stderr, "\r\033[K{} files · {} folders · {} · {}",
                           progress.files.load(), progress.dirs.load(),
                           format_bytes(progress.bytes.load()), cur);
                std::fflush(stderr);
            }
        });
    }
    auto result = qd::scan::scan_folder(opt.folder, progress);
    if (live) {
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
        reporter.join();
        fmt::print(stderr, "\r\033[K");
    }
    g_progress.store(nullptr);

    if (!result) {
        if (result.error() == qd::scan::ScanError::Cancelled) {
            fmt::print(stderr, "Scan stopped.\n");
            return 130;
        }
        fmt::print(stderr, "Not a folder: {}\n", opt.folder);
        return 1;
    }
    const qd::scan::ScanTree& tree = *result;
    const auto root = tree.node_record(0);
    const auto page = tree.children_page(0);
    if (opt.json) {
        std::string out = "{\"root\":";
        qd::commands::append_node_record(out, *root);
        out += ",\"children\":";
        qd::commands::append_child_page(out, page);
        // The root's error flag: some folder in the tree could not be read, so the totals
        // leave it out.
        out += root->error ? ",\"incomplete\":true}\n" : ",\"incomplete\":false}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    // A root with children was read; its error flag then stands for a folder below it.
    const bool unreadable = root->error && !root->has_children;
    fmt::print("{}\n{} in {} files and {} folders{}\n", root->name, format_bytes(root->size),
               root->files, root->dirs, unreadable ? " (could not be read)" : "");
    if (root->error)
        fmt::print("Incomplete: some folders could not be read; the totals leave them out.\n");
    fmt::print("\n");
    const std::size_t shown = std::min<std::size_t>(20, page.items.size());
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& r = page.items[i];
        const double share = root->size ? 100.0 * static_cast<double>(r.size) /
                                              static_cast<double>(root->size)
                                        : 0.0;
        fmt::print("{:>10}  {:5.1f}%  {}{}\n", format_bytes(r.size), share, r.name,
                   r.is_dir ? "/" : "");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> argv_list(argv, argv + argc);
    std::vector<std::string> args(argv_list.begin() + 1, argv_list.end());

    // The desktop window takes its command line as it comes: the launch-folder rule skips
    // options and picks the first usable folder, as for the file managers' menu entries.
    if (std::none_of(args.begin(), args.end(), is_mode_option))
        return qd::lib::run({.mode = qd::lib::RunMode::Desktop, .args = argv_list});

    Options opt;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            opt.help = true;
        } else if (a == "--version") {
            opt.version = true;
        } else if (a == "--json") {
            opt.json = true;
        } else if (a == "--serve") {
            opt.serve = true;
        } else if (a == "--port") {
            if (i + 1 >= args.size() || !(opt.port = parse_port(args[i + 1]))) {
                fmt::print(stderr, "quendrile: --port needs a number from 0 to 65535\n");
                return 2;
            }
            ++i;
        } else if (a == "--scan") {
            opt.scan = true;
            if (i + 1 >= args.size()) {
                fmt::print(stderr, "quendrile: --scan needs a folder\n");
                return 2;
            }
            opt.folder = args[++i];
        } else if (a.starts_with("--")) {
            fmt::print(stderr, "quendrile: unknown option {}\n{}", a, kUsage);
            return 2;
        } else if (opt.folder.empty()) {
            opt.folder = a;
        } else {
            fmt::print(stderr, "quendrile: more than one folder given\n");
            return 2;
        }
    }
    if (opt.help) {
        fmt::print("{}", kUsage);
        return 0;
    }
    if (opt.version) {
        fmt::print("{} {}\n", qd::lib::PRODUCT_NAME, qd::lib::VERSION);
        return 0;
    }
    if (opt.json && !opt.scan) {
        fmt::print(stderr, "quendrile: --json goes with --scan\n");
        return 2;
    }
    if (opt.port && !opt.serve) {
        fmt::print(stderr, "quendrile: --port goes with --serve\n");
        return 2;
    }
    if (opt.serve && opt.scan) {
        fmt::print(stderr, "quendrile: --serve and --scan do not go together\n");
        return 2;
    }
    if (opt.serve) {
        std::vector<std::string> launch{argv_list.front()};
        if (!opt.folder.empty()) launch.push_back(opt.folder);
        return qd::lib::run({.mode = qd::lib::RunMode::Browser, .args = launch, .port = opt.port.value_or(0)});
    }
    return run_scan(opt);
}
