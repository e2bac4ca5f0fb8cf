// Command line: options are parsed before anything else runs.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "platform/process.h"

namespace {

// Printed to standard output by --help, and appended after the error line when an unknown "--"
// option is met.
constexpr const char* kUsage =
    "Usage: quendrile [FOLDER]\n"
    "       quendrile --serve [--port N] [FOLDER]\n"
    "       quendrile --scan FOLDER [--json] [--output FILE [--format F]]\n"
    "                 [--exclude PATTERN]... [--exclude-from FILE]... [--one-file-system]\n"
    "       quendrile --open FILE [--json]\n"
    "       quendrile --diff OLD NEW [--json]\n"
    "       quendrile --help | --version\n"
    "\n"
    "Shows what fills a drive. Without options it opens the window (and scans FOLDER when given);\n"
    "a second start hands FOLDER to the window already open.\n"
    "\n"
    "  --serve        run in a browser instead: serve the page on 127.0.0.1 and print its address\n"
    "  --port N       with --serve: the port to listen on (default 0: any free port)\n"
    "  --scan FOLDER  scan FOLDER once and print its totals and its 20 largest items\n"
    "  --json         with --scan or --open: print {\"root\": ..., \"children\": ...} as compact JSON;\n"
    "                 with --diff: {\"old\": ..., \"new\": ..., \"changes\": [...]}\n"
    "  --output FILE  with --scan: also save the scan to FILE, in the form its name ends in:\n"
    "                 .qscan (a saved scan), .json (the ncdu export format) or .csv (every item);\n"
    "                 - writes it to standard output instead of the totals (give --format)\n"
    "  --format F     with --output: qscan, json or csv, whatever the file's name\n"
    "  --exclude PATTERN  with --scan: leave out items the pattern names (repeatable): a name or\n"
    "                 glob at any depth (*.tmp), folders only with a trailing / (node_modules/),\n"
    "                 from the scanned folder with a leading or inner / (/proc), ** for any\n"
    "                 depth (**/.cache), ! to take items back in; they are listed, not counted\n"
    "  --exclude-from FILE  with --scan: patterns from FILE, one a line (# starts a comment)\n"
    "  --one-file-system  with --scan: do not cross into other file systems (mount points\n"
    "                 inside the folder are skipped by rule; this lists them as left out, and\n"
    "                 leaves out folders on another device too)\n"
    "  --open FILE    print a saved scan (.qscan or an ncdu JSON export; - reads standard input)\n"
    "                 as --scan prints a scan\n"
    "  --diff OLD NEW compare two scans, each a saved scan or a folder scanned now: the items\n"
    "                 that grew, shrank, are new or are gone, largest change first\n"
    "  --help         show this text\n"
    "  --version      show the version\n";

// Filled by one pass over the arguments in parse_and_run. The combinations are checked only after
// the whole line has been read, so options may come in any order.
struct Options {
    bool help = false, version = false, scan = false, json = false, serve = false;
    std::optional<std::uint16_t> port;
    std::string scan_folder;
    // Every argument that does not start with "--" and is not "-h"; single-dash words such as "-"
    // land here too.
    std::vector<std::string> folders;  // the other arguments, in order
    // Scan history.
    std::optional<std::string> output, format, open;
    std::vector<std::string> diff;
    // Set by --diff, so the mode checks need not test the vector for emptiness.
    bool diffing = false;
    // What a scan leaves out.
    std::vector<std::string> exclude, exclude_from;
    bool one_file_system = false;
};

// The options that select a mode; a command line without any of them opens the window.
bool is_mode_option(std::string_view a) {
    // Decides between the window and the printing modes. An unrecognised "--" option is not
    // listed, so a line holding only such options still opens the window, whose launch-folder rule
    // skips options.
    return a == "--serve" || a == "--port" || a == "--scan" || a == "--json" || a == "--help" ||
           a == "-h" || a == "--version" || a == "--output" || a == "--format" || a == "--open" || a == "--diff" ||
           a == "--exclude" || a == "--exclude-from" || a == "--one-file-system" || a.starts_with("--exclude=");
}

// from_chars into an unsigned value rejects a sign, white space or an empty text. The end check
// rejects trailing text ("80x"), and the bound rejects "65536". Zero is accepted and means any
// free port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

int parse_and_run(int argc, char** argv) {
    std::vector<std::string> argv_list = qd::platform::program_arguments(argc, argv);
    // Gives the list a program name, so that begin() + 1 and front() below stay valid.
    if (argv_list.empty()) argv_list.emplace_back("quendrile");
    std::vector<std::string> args(argv_list.begin() + 1, argv_list.end());

    // The desktop window takes its command line as it comes: the launch-folder rule skips
    // options and picks the first usable folder, as for the file managers' menu entries.
    if (std::none_of(args.begin(), args.end(), is_mode_option))
        return qd::app::run({.mode = qd::app::RunMode::Desktop, .args = argv_list});

    // Every mode below prints; a windowed program started from a console prints there.
    qd::platform::attach_console();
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
            // The assignment stores the parse result before it is tested, so a bad or missing
            // number leaves the option unset and exits with the usage code 2. A later --port
            // overwrites an earlier one.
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
            // A repeated --scan replaces the folder; it counts once in the mode tally.
            opt.scan_folder = args[++i];
        } else if (a == "--output" || a == "--format" || a == "--open") {
            if (i + 1 >= args.size()) {
                fmt::print(stderr, "quendrile: {} needs {}\n", a, a == "--format" ? "qscan, json or csv" : "a file");
                return 2;
            }
            (a == "--output" ? opt.output : a == "--format" ? opt.format : opt.open) = args[++i];
        } else if (a == "--exclude" || a == "--exclude-from") {
            if (i + 1 >= args.size()) {
                fmt::print(stderr, "quendrile: {} needs {}\n", a, a == "--exclude" ? "a pattern" : "a file");
                return 2;
            }
            (a == "--exclude" ? opt.exclude : opt.exclude_from).push_back(args[++i]);
        } else if (a.starts_with("--exclude=")) {
            // "--exclude=*.tmp" yields "*.tmp"; this form needs no separate argument.
            opt.exclude.push_back(a.substr(std::string_view("--exclude=").size()));
        } else if (a == "--one-file-system") {
            opt.one_file_system = true;
        } else if (a == "--diff") {
            // Both following arguments must exist (i + 2 < size). They are taken verbatim, even
            // when they start with "--".
            if (i + 2 >= args.size()) {
                fmt::print(stderr, "quendrile: --diff needs two scans: OLD NEW\n");
                return 2;
            }
            opt.diffing = true;
            opt.diff = {args[i + 1], args[i + 2]};
            i += 2;
        } else if (a.starts_with("--")) {
            fmt::print(stderr, "quendrile: unknown option {}\n{}", a, kUsage);
            return 2;
        } else {
            opt.folders.push_back(a);
        }
    }
    // Help and version win over every combination check below, but not over the argument errors
    // already returned during the pass.
    if (opt.help) {
        fmt::print("{}", kUsage);
        return 0;
    }
    if (opt.version) {
        fmt::print("{} {}\n", qd::app::kProductName, qd::app::kVersion);
        return 0;
    }
    // --serve with --scan passes this check so that it can get its own message further down, after
    // the checks that come before it.
    const int modes = int(opt.scan) + int(opt.serve) + int(opt.open.has_value()) + int(opt.diffing);
    if (modes > 1 && !(modes == 2 && opt.serve && opt.scan)) {
        fmt::print(stderr, "quendrile: --serve, --scan, --open and --diff do not go together\n");
        return 2;
    }
    if (opt.json && !opt.scan && !opt.open && !opt.diffing) {
        fmt::print(stderr, "quendrile: --json goes with --scan, --open or --diff\n");
        return 2;
    }
    if (opt.output && !opt.scan) {
        fmt::print(stderr, "quendrile: --output goes with --scan\n");
        return 2;
    }
    if ((!opt.exclude.empty() || !opt.exclude_from.empty() || opt.one_file_system) && !opt.scan) {
        fmt::print(stderr, "quendrile: --exclude, --exclude-from and --one-file-system go with --scan\n");
        return 2;
    }
    if (opt.format && !opt.output) {
        fmt::print(stderr, "quendrile: --format goes with --output\n");
        return 2;
    }
    if (opt.format && *opt.format != "qscan" && *opt.format != "json" && *opt.format != "csv") {
        fmt::print(stderr, "quendrile: --format is qscan, json or csv\n");
        return 2;
    }
    // Comparing the optional with "-" is false when --output was not given. The standard output
    // has no file name to take the form from.
    if (opt.output == "-" && !opt.format) {
        fmt::print(stderr, "quendrile: --output - needs --format qscan, json or csv\n");
        return 2;
    }
    // The file arguments of --open and --diff are consumed by those options, so any positional
    // argument left over is unexpected.
    if ((opt.open || opt.diffing) && !opt.folders.empty()) {
        fmt::print(stderr, "quendrile: unexpected argument {}\n", opt.folders.front());
        return 2;
    }
    // Only the program name is passed as args; the file and the JSON choice travel in their own
    // fields.
    if (opt.open)
        return qd::app::run({.mode = qd::app::RunMode::Open, .args = {argv_list.front()}, .json = opt.json, .open = *opt.open});
    if (opt.diffing)
        return qd::app::run({.mode = qd::app::RunMode::Diff, .args = {argv_list.front()}, .json = opt.json, .diff = opt.diff});
    if (opt.port && !opt.serve) {
        fmt::print(stderr, "quendrile: --port goes with --serve\n");
        return 2;
    }
    if (opt.serve && opt.scan) {
        fmt::print(stderr, "quendrile: --serve and --scan do not go together\n");
        return 2;
    }
    // Only --scan, possibly with --port, reaches this point alongside --serve, because the earlier
    // checks returned for every other combination.
    if (opt.serve) {
        // As in the window: the launch folder is the first argument that is one; a file manager
        // may pass several selected folders.
        std::vector<std::string> launch{argv_list.front()};
        // The launch list keeps the Desktop layout: program name first, then the positional
        // folders in the order given.
        launch.insert(launch.end(), opt.folders.begin(), opt.folders.end());
        // Without --port the server gets 0, the value parse_port also accepts for any free port.
        return qd::app::run({.mode = qd::app::RunMode::Browser, .args = launch, .port = opt.port.value_or(0)});
    }
    // Only --scan can reach this point, since every other mode option either returned above or
    // failed a check. Its folder came from --scan itself, so any positional word is extra.
    if (!opt.folders.empty()) {
        fmt::print(stderr, "quendrile: --scan takes exactly one folder\n");
        return 2;
    }
    // Missing --output and --format become empty strings for the scan mode.
    return qd::app::run({.mode = qd::app::RunMode::Scan,
                         .args = {argv_list.front(), opt.scan_folder},
                         .json = opt.json,
                         .output = opt.output.value_or(""),
                         .format = opt.format.value_or(""),
                         .exclude = opt.exclude,
                         .exclude_from = opt.exclude_from,
                         .one_file_system = opt.one_file_system});
}

}  // namespace

// Usage errors return 2 from parse_and_run, and an exception caught here returns 1, so the two can
// be told apart by exit code.
int main(int argc, char** argv) {
    qd::platform::fail_quietly_on_missing_media();
    // Exhaustion ends the program with one line and a failure code, never an abort.
    try {
        return parse_and_run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("quendrile: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quendrile: %s\n", e.what());
    } catch (...) {
        std::fputs("quendrile: stopped by an unexpected error\n", stderr);
    }
    return 1;
}
