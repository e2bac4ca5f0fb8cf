// The headless front end: one scan, then the totals and the largest items on stdout; saving a
// scan, showing a saved one, and comparing two.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "commands/folder_arg.h"
#include "commands/history_commands.h"
#include "commands/json_writer.h"
#include "commands/progress_events.h"
#include "history/diff.h"
#include "history/interchange.h"
#include "history/snapshot.h"
#include "app/core.h"
#include "platform/process.h"
#include "scan/ntfs/volume_scan.h"
#include "scan/tree.h"

namespace qd::app::detail {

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
    if (root->system_bytes) fmt::print("The volume's own files take {} on disk beside these.\n", format_bytes(*root->system_bytes));
    if (root->excluded_items) {
        const std::size_t patterns = root->exclude_patterns.value_or(0);
        fmt::print("{} {} excluded{}: {} items left out, listed but not counted{}.\n", patterns,
                   patterns == 1 ? "pattern" : "patterns",
                   tree.rules() && tree.rules()->options.one_file_system ? ", staying on this file system" : "",
                   *root->excluded_items,
                   root->excluded_bytes && *root->excluded_bytes ? fmt::format(" ({} known)", format_bytes(*root->excluded_bytes))
                                                                 : std::string());
    }
    fmt::print("\n");
    const std::size_t shown = std::min<std::size_t>(20, page.items.size());
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& r = page.items[i];
        const double share =
            root->size ? 100.0 * static_cast<double>(r.size) / static_cast<double>(root->size) : 0.0;
        fmt::print("{:>10}  {:5.1f}%  {}{}{}\n", format_bytes(r.size), share, r.name, r.is_dir ? "/" : "",
                   r.excluded ? "  (excluded)" : "");
    }
    return 0;
}

// The file of a path typed as UTF-8 (the program's arguments are UTF-8 on every system).
std::filesystem::path file_path(const std::string& text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The saved form asked for: --format, else the file's extension. Empty when neither says.
std::string saved_format(const std::string& output, const std::string& format) {
    if (!format.empty()) return format;
    const auto ends = [&](std::string_view ext) {
        if (output.size() < ext.size()) return false;
        std::string tail = output.substr(output.size() - ext.size());
        std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
        return tail == ext;
    };
    if (ends(".qscan")) return "qscan";
    if (ends(".json")) return "json";
    if (ends(".csv")) return "csv";
    return {};
}

// Writes the tree; false after saying why on stderr.
bool save(const scan::ScanTree& tree, const history::SnapshotInfo& info, const std::string& output,
          const std::string& format) {
    std::ofstream file;
    std::ostream* out = &std::cout;
    if (output == "-") {
        std::cout.flush();
        platform::binary_std_streams();
    } else {
        file.open(file_path(output), std::ios::binary | std::ios::trunc);
        if (!file) {
            fmt::print(stderr, "quendrile: {} cannot be written.\n", output);
            return false;
        }
        out = &file;
    }
    std::expected<void, std::string> r;
    if (format == "qscan") r = history::write_snapshot(*out, tree, info);
    else if (format == "json") r = history::write_export_json(*out, tree, info);
    else r = history::write_csv(*out, tree);
    if (file.is_open()) file.close();
    if (!r || file.fail() || (output == "-" && !std::cout)) {
        fmt::print(stderr, "quendrile: {} could not be written.\n", output);
        return false;
    }
    return true;
}

// A saved scan or an export, told apart by their first bytes.
std::expected<history::Snapshot, std::string> load(const std::string& path) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path == "-") {
        platform::binary_std_streams();
    } else {
        file.open(file_path(path), std::ios::binary);
        if (!file) return std::unexpected(fmt::format("{} cannot be opened.", path));
        in = &file;
    }
    const int first = in->peek();
    std::expected<history::Snapshot, std::string> r =
        first == 'Q' ? history::read_snapshot(*in) : history::read_export_json(*in);
    if (!r) return std::unexpected(fmt::format("{} cannot be read as a scan. {}", path, r.error()));
    return r;
}

// One scan on this thread, a stop request cancelling it. Prints why it failed and returns its
// exit code when it does.
std::expected<scan::ScanTree, int> scan_now(const std::string& typed,
                                            std::shared_ptr<const scan::WalkRules> rules = nullptr) {
    const std::optional<std::string> folder = commands::normalize_folder_arg(typed);
    if (!folder) {
        fmt::print(stderr, "quendrile: {}\n", commands::folder_arg_message());
        return std::unexpected(2);
    }
    auto progress = std::make_shared<scan::Progress>();
    // Before the walk starts its threads: a stop request cancels the scan.
    platform::StopRequests stop_requests;
    std::atomic<bool> done{false};
    // The thread that waits for stop requests also draws the live line on a terminal, at each
    // turn of its wait.
    const bool live_line = platform::stderr_is_terminal();
    std::atomic<bool> drew{false};
    std::thread watcher([&] {
        while (!done) {
            if (stop_requests.wait(static_cast<int>(commands::kProgressInterval.count()))) {
                progress->stop.store(true);
                return;
            }
            if (live_line && !done) {
                print_progress(*progress);
                drew = true;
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
    result = scan::scan_folder(*folder, *progress, std::move(rules));
    done = true;
    stop_requests.wake();
    watcher.join();
    if (drew) fmt::print(stderr, "\r\033[K");
    if (!result) {
        if (result.error() == scan::ScanError::Cancelled) {
            fmt::print(stderr, "Scan stopped.\n");
            return std::unexpected(130);
        }
        // An NTFS volume whose file table cannot be read says why.
        if (const scan::VolumeProbe v = scan::probe_volume(*folder); v.is_volume && !v.problem.empty()) {
            fmt::print(stderr, "quendrile: {}\n", v.problem);
            return std::unexpected(1);
        }
        fmt::print(stderr, "quendrile: {} is not a folder or cannot be opened.\n", *folder);
        return std::unexpected(1);
    }
    return std::move(*result);
}

std::string signed_bytes(scan::Delta d) {
    const auto mag = static_cast<std::uint64_t>(d < 0 ? -d : d);
    return fmt::format("{}{}", d < 0 ? "-" : "+", format_bytes(mag));
}

int print_diff(const scan::ScanTree& old_tree, const scan::ScanTree& new_tree, bool json) {
    if (json) {
        const std::string out = commands::diff_json(old_tree, new_tree) + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    const std::vector<history::Change> changes = history::diff_trees(old_tree, new_tree);
    const auto old_root = old_tree.node_record(0);
    const auto new_root = new_tree.node_record(0);
    fmt::print("{}\n{} -> {} ({}), {} -> {} files\n\n", new_root->name, format_bytes(old_root->size),
               format_bytes(new_root->size), signed_bytes(scan::Delta(new_root->size) - scan::Delta(old_root->size)),
               old_root->files, new_root->files);
    if (changes.empty()) fmt::print("No item changed in size.\n");
    for (const history::Change& c : changes)
        fmt::print("{:>11}  {:<6}  {}\n", signed_bytes(c.size), history::to_string(c.state), c.path);
    return 0;
}

// The scan's options from the command line; exit code 2 after saying why when they are unusable.
std::expected<std::shared_ptr<const scan::WalkRules>, int> scan_rules(const RunOptions& options) {
    if (options.exclude.empty() && options.exclude_from.empty() && !options.one_file_system) return nullptr;
    scan::ScanOptions o;
    o.exclude = options.exclude;
    for (const std::string& from : options.exclude_from) {
        std::ifstream in(file_path(from), std::ios::binary);
        if (!in) {
            fmt::print(stderr, "quendrile: {} cannot be opened.\n", from);
            return std::unexpected(2);
        }
        for (std::string line; std::getline(in, line);) o.exclude.push_back(line);
    }
    o.one_file_system = options.one_file_system;
    auto rules = commands::compile_scan_options(std::move(o));
    if (!rules) {
        fmt::print(stderr, "quendrile: {}\n", rules.error());
        return std::unexpected(2);
    }
    return std::move(*rules);
}

}  // namespace

int run_scan(const RunOptions& options) {
    const std::string typed = options.args.size() > 1 ? options.args[1] : std::string();
    auto rules = scan_rules(options);
    if (!rules) return rules.error();
    std::string format;
    if (!options.output.empty()) {
        format = saved_format(options.output, options.format);
        if (format != "qscan" && format != "json" && format != "csv") {
            fmt::print(stderr, "quendrile: {}\n",
                       options.format.empty() ? "--output needs a file ending in .qscan, .json or .csv, or --format"
                                              : "--format is qscan, json or csv");
            return 2;
        }
    }
    auto tree = scan_now(typed, std::move(*rules));
    if (!tree) return tree.error();
    if (!options.output.empty()) {
        if (!save(*tree, history::info_for(*tree, now_ms()), options.output, format)) return 1;
        // The file took standard output.
        if (options.output == "-") return 0;
    }
    return print_result(*tree, options.json);
}

int run_open(const RunOptions& options) {
    auto saved = load(options.open);
    if (!saved) {
        fmt::print(stderr, "quendrile: {}\n", saved.error());
        return 1;
    }
    return print_result(saved->tree, options.json);
}

int run_diff(const RunOptions& options) {
    std::vector<scan::ScanTree> trees;
    for (const std::string& side : options.diff) {
        // A folder is scanned now; anything else is a saved scan.
        const std::optional<std::string> folder = commands::normalize_folder_arg(side);
        if (side != "-" && folder && scan::is_folder(*folder)) {
            auto tree = scan_now(side);
            if (!tree) return tree.error();
            trees.push_back(std::move(*tree));
            continue;
        }
        auto saved = load(side);
        if (!saved) {
            fmt::print(stderr, "quendrile: {}\n", saved.error());
            return 1;
        }
        trees.push_back(std::move(saved->tree));
    }
    return print_diff(trees.at(0), trees.at(1), options.json);
}

}  // namespace qd::app::detail
