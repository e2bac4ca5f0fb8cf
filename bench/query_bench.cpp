// The list queries' benchmark: scans one folder once, then times the largest files, the type
// totals, a name search, the switch of the tree's measure (every folder re-sorted in place) and
// the treemap (its layout, and the whole answer of the command) over the whole tree, each against
// a plain pass over the node arena that only sums the file sizes (the least any question about
// every file can cost), measured in the same run; and searches for patterns built to be costly
// (a long literal run after a `*`, a `?` far after a `*`), words and regular expressions against a
// plain pass that reads every name once. Prints medians and ratios; asserts nothing about time.
//
//   qd_bench_queries FOLDER [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/treemap_commands.h"
#include "scan/queries.h"
#include "scan/treemap.h"
#include "scan/tree.h"
#include "scan/walker.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Keeps results alive so the work is not optimised away.
volatile std::uint64_t g_sink;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qd_bench_queries FOLDER [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    qd::scan::Progress progress;
    auto scanned = qd::scan::scan_folder(argv[1], progress);
    if (!scanned) {
        std::fprintf(stderr, "qd_bench_queries: cannot scan %s\n", argv[1]);
        return 1;
    }
    qd::scan::ScanTree& tree = *scanned;
    const qd::scan::Node& root = tree.node(0);

    const double reference = median_ms(runs, [&] {
        std::uint64_t sum = 0;
        for (std::size_t id = 0, n = tree.arena_size(); id < n; ++id) {
            const qd::scan::Node& node = tree.node(static_cast<qd::scan::NodeId>(id));
            if (!node.is_dir()) sum += node.size;
        }
        g_sink = sum;
    });
    std::size_t shown = 0, types = 0, matched = 0;
    const double largest = median_ms(runs, [&] { shown = qd::scan::largest_files(tree, 0, 1000).items.size(); });
    const double totals = median_ms(runs, [&] { types = qd::scan::type_totals(tree, 0).size(); });
    const qd::scan::SearchFilter filter{*qd::scan::NamePattern::compile("*.log")};
    const double search = median_ms(runs, [&] {
        const qd::scan::FoundList found = qd::scan::search(tree, 0, filter, 10000);
        matched = found.items.size() + found.more_count;
    });

    // Every name read once, in order, its case folded: the least a search that looks at whole
    // names can cost.
    const double names_pass = median_ms(runs, [&] {
        std::uint64_t hash = 0;
        for (std::size_t id = 0, n = tree.arena_size(); id < n; ++id)
            for (const char c : tree.name(static_cast<qd::scan::NodeId>(id)))
                hash = hash * 31 + static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
        g_sink = hash;
    });
    struct Hostile {
        const char* what;
        std::string pattern;
        double ms = 0;
    };
    std::vector<Hostile> hostile{{"search * + 240 x a + b*   ", "*" + std::string(240, 'a') + "b*"},
                                 {"search *a + 30 x ? + b    ", "*a" + std::string(30, '?') + "b"},
                                 {"search *a + 200 x ? + b*  ", "*a" + std::string(200, '?') + "b*"},
                                 {"search word lib           ", "lib"},
                                 {"search word 40 x a + b    ", std::string(40, 'a') + "b"},
                                 {"search /^lib.*\\.so$/     ", "/^lib.*\\.so$/"},
                                 {"search /^(a+)+$/          ", "/^(a+)+$/"},
                                 {"search /(.*a){20}x/       ", "/(.*a){20}x/"},
                                 // A DFA for it needs a state per 20 characters seen: RE2 steps
                                 // its program instead, the worst a short expression costs.
                                 {"search /a[ab]{20}x/       ", "/a[ab]{20}x/"}};
    for (Hostile& h : hostile) {
        const qd::scan::SearchFilter costly{qd::scan::read_name_query(h.pattern)->pattern};
        h.ms = median_ms(runs, [&] { g_sink = qd::scan::search(tree, 0, costly, 100).more_count; });
    }

    // Each run switches once, alternately to space on disk and back to size.
    int switches = 0;
    const double measure = median_ms(runs | 1, [&] {
        tree.set_measure(switches++ % 2 == 0 ? qd::scan::Measure::Allocated : qd::scan::Measure::Size);
    });
    tree.set_measure(qd::scan::Measure::Size);
    const std::uint64_t items = root.files + root.dirs + 1;

    // The treemap at the size of a wide window's pane, in device pixels.
    const qd::scan::TreemapArea area{1920, 600, 1};
    std::size_t rects = 0;
    const double layout = median_ms(runs, [&] { rects = qd::scan::layout_treemap(tree, 0, area).size(); });
    const std::uint64_t files = root.files, dirs = root.dirs;
    // The command over the same tree, moved into the state it is asked from.
    qd::commands::AppState state;
    {
        auto guard = qd::commands::lock_tree(*state.stored_scan);
        guard.stored() = qd::commands::StoredScan{std::move(*scanned), 1};
    }
    std::size_t answer_bytes = 0;
    const double answer = median_ms(runs, [&] {
        const auto reply = qd::commands::treemap(state, 1, 0, {1920, 600, 1});
        answer_bytes = reply ? reply->size() : 0;
    });

    std::printf("  list queries over %llu files and %llu folders (medians of %d runs):\n",
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(dirs), runs);
    std::printf("    reference: one pass over the node arena summing file sizes  %8.2f ms\n", reference);
    std::printf("    largest 1,000 files                %8.2f ms  = %5.1f x reference (%zu listed)\n", largest,
                largest / reference, shown);
    std::printf("    type totals                        %8.2f ms  = %5.1f x reference (%zu extensions)\n", totals,
                totals / reference, types);
    std::printf("    search *.log                       %8.2f ms  = %5.1f x reference (%zu matched)\n", search,
                search / reference, matched);
    std::printf("    names reference: one pass reading every name           %8.2f ms\n", names_pass);
    for (const Hostile& h : hostile)
        std::printf("    %s         %8.2f ms  = %5.1f x names reference\n", h.what, h.ms, h.ms / names_pass);
    std::printf("    measure switch (re-sort in place)  %8.2f ms  = %5.1f x reference; %.0f ms per million items"
                " (budget 300)\n",
                measure, measure / reference, measure * 1e6 / static_cast<double>(items));
    std::printf("    treemap layout 1920 x 600          %8.2f ms  = %5.1f x reference (%zu rectangles)\n", layout,
                layout / reference, rects);
    std::printf("    treemap answer (layout + arrays)   %8.2f ms  = %5.1f x reference (%.1f MB of JSON)\n", answer,
                answer / reference, static_cast<double>(answer_bytes) / 1e6);
    return 0;
}
