// Where a scan's time goes: the walk (walk_dir) and the tree's build after it (build_tree),
// timed apart over the same folder, medians of RUNS runs, then the whole scan_folder. The
// product times neither.
//
//   qd_bench_phases FOLDER [RUNS] [--width N] [--walk-only]
//
// --width runs the walk on N threads from the start (a pool that wide, whatever the cores),
// for measuring how many requests in flight a cold cache wants; --walk-only times the walk
// and the build once each and skips the whole scan (for runs on a cold cache, where the
// second pass would be warm).

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "scan/tree.h"
#include "scan/walker.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: qd_bench_phases FOLDER [RUNS] [--width N] [--walk-only]\n");
        return 2;
    }
    const std::string folder = argv[1];
    int runs = 5, width = 0;
    bool walk_only = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--width") == 0 && i + 1 < argc) {
            width = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--walk-only") == 0) {
            walk_only = true;
        } else {
            runs = std::max(1, std::atoi(argv[i]));
        }
    }
    std::optional<tbb::global_control> room;
    std::optional<tbb::task_arena> arena;
    if (width) {
        room.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(width));
        arena.emplace(width);
    }
    std::vector<double> walk, build, whole;
    std::uint64_t items = 0;
    const auto in_pool = [&](auto&& f) {
        if (arena)
            arena->execute(f);
        else
            f();
    };
    for (int i = 0; i < runs; ++i) {
        qd::scan::Progress progress;
        qd::scan::WalkEntry entry;
        const auto t0 = Clock::now();
        in_pool([&] { entry = qd::scan::walk_dir(folder, folder, progress); });
        walk.push_back(ms_since(t0));
        const auto t1 = Clock::now();
        qd::scan::ScanTree tree = qd::scan::build_tree(folder, std::move(entry));
        build.push_back(ms_since(t1));
        items = tree.arena_size();
        if (walk_only) continue;
        qd::scan::Progress again;
        const auto t2 = Clock::now();
        auto scanned = qd::scan::scan_folder(folder, again);
        whole.push_back(ms_since(t2));
        if (!scanned) return 1;
    }
    std::printf("%llu items: walk %.1f ms, build %.1f ms (%.0f%% of walk+build)",
                static_cast<unsigned long long>(items), median(walk), median(build),
                100 * median(build) / (median(walk) + median(build)));
    if (!walk_only) std::printf("; scan_folder %.1f ms", median(whole));
    if (width) std::printf(" (walk on %d threads)", width);
    std::printf("\n");
    return 0;
}
