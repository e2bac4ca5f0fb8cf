// The saved scans' benchmark: scans one folder (warm cache), then times writing the tree as a
// saved scan and opening that file again (reading it and building the tree), each against the
// warm scan of the same folder measured in the same run, alternating. Prints the file's bytes
// per item, medians and ratios against their targets (writing <= 0.3 of a warm scan, opening
// <= 0.5, <= 16 bytes an item); the export in the ncdu JSON form is timed beside it. Checks the
// opened tree's totals against the scan's. Exit code 3 when a figure misses its target.
//
//   qd_bench_snapshot FOLDER [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "history/interchange.h"
#include "history/snapshot.h"
#include "scan/tree.h"
#include "scan/walker.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

qd::scan::ScanTree scan(const std::string& folder) {
    qd::scan::Progress p;
    auto t = qd::scan::scan_folder(folder, p);
    if (!t) {
        std::fprintf(stderr, "snapshot bench: %s cannot be scanned\n", folder.c_str());
        std::exit(1);
    }
    return std::move(*t);
}

bool same_totals(const qd::scan::ScanTree& a, const qd::scan::ScanTree& b) {
    const auto x = a.node(0), y = b.node(0);
    return a.arena_size() == b.arena_size() && x.size == y.size && x.allocated == y.allocated && x.files == y.files &&
           x.dirs == y.dirs;
}

const char* verdict(double v, double target) { return v <= target ? "meets" : "MISSES"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qd_bench_snapshot FOLDER [RUNS]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const auto tmp = std::filesystem::temp_directory_path() / ("qd_bench_snapshot_" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp);
    const std::string qscan = (tmp / "tree.qscan").string(), json = (tmp / "tree.json").string();

    qd::scan::ScanTree tree = scan(folder);  // warms the cache
    const auto info = qd::history::info_for(tree, 0);
    std::vector<double> scans, writes, opens, json_writes, json_reads;
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        tree = scan(folder);
        scans.push_back(seconds_since(t0));

        t0 = Clock::now();
        {
            std::ofstream out(qscan, std::ios::binary | std::ios::trunc);
            ok = qd::history::write_snapshot(out, tree, info).has_value() && ok;
        }
        writes.push_back(seconds_since(t0));

        t0 = Clock::now();
        {
            std::ifstream in(qscan, std::ios::binary);
            auto back = qd::history::read_snapshot(in);
            ok = back && same_totals(back->tree, tree) && ok;
        }
        opens.push_back(seconds_since(t0));

        t0 = Clock::now();
        {
            std::ofstream out(json, std::ios::binary | std::ios::trunc);
            ok = qd::history::write_export_json(out, tree, info).has_value() && ok;
        }
        json_writes.push_back(seconds_since(t0));
        t0 = Clock::now();
        {
            std::ifstream in(json, std::ios::binary);
            auto back = qd::history::read_export_json(in);
            ok = back && same_totals(back->tree, tree) && ok;
        }
        json_reads.push_back(seconds_since(t0));
    }
    const double items = static_cast<double>(tree.arena_size());
    const double bytes = static_cast<double>(std::filesystem::file_size(qscan));
    const double json_bytes = static_cast<double>(std::filesystem::file_size(json));
    std::filesystem::remove_all(tmp);
    if (!ok) {
        std::fprintf(stderr, "snapshot bench: FAILED: a written file did not read back as the scanned tree\n");
        return 1;
    }
    const double s = median(scans), w = median(writes), o = median(opens);
    const double per_item = bytes / items;
    std::printf("-- saved scans (.qscan) of the same tree, %d runs each, alternating with the scan\n", runs);
    std::printf("  warm scan median %.3f s\n", s);
    std::printf("  size: %.0f bytes = %.2f bytes per item  [%s target <= 16]\n", bytes, per_item, verdict(per_item, 16));
    std::printf("  write median %.3f s = %.3f of the scan  [%s target <= 0.3]\n", w, w / s, verdict(w / s, 0.3));
    std::printf("  open median %.3f s = %.3f of the scan  [%s target <= 0.5]\n", o, o / s, verdict(o / s, 0.5));
    std::printf("  the ncdu JSON export: %.1f bytes per item, write median %.3f s (%.3f), read median %.3f s (%.3f)\n",
                json_bytes / items, median(json_writes), median(json_writes) / s, median(json_reads),
                median(json_reads) / s);
    std::printf("  opened trees' totals equal the scan's\n");
    return per_item > 16 || w / s > 0.3 || o / s > 0.5 ? 3 : 0;
}
