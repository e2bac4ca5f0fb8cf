// The list queries over a big real tree: what a hostile name pattern costs, and how a long
// query shares the tree with the pages it must not hold up and gives way to what supersedes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "commands/find_commands.h"
#include "commands/scan_commands.h"
#include "commands/treemap_commands.h"
#include "scan/queries.h"
#include "scan/walker.h"
#include "support/temp_tree.h"

namespace qd::test {
namespace {

using commands::QueryKind;
using Clock = std::chrono::steady_clock;

const host::Reply kSuperseded = std::unexpected(std::string("SUPERSEDED"));

// 100,000 files with names of 252 characters: half a run of "a" with a number (what makes
// trying a `*` at every place costly), half "a" and "b" at random (what makes an automaton that
// remembers every character after a `*` costly). Made once, on a memory file system where there
// is one.
class LongQueries : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string base = memory_tmp_base();
        big_ = base.empty() ? new TempTree() : new TempTree(base);
        const auto none = [](std::size_t) -> std::uint64_t { return 0; };
        for (int d = 0; d < 5; ++d)
            big_->many_files("runs/" + std::to_string(d), 10000, std::string(246, 'a'),
                             [](std::size_t i) -> std::uint64_t { return i % 97; });
        std::mt19937 rng(3);
        std::string name(246, 'a');
        for (int i = 0; i < 50000; ++i) {
            for (char& c : name) c = "ab"[rng() & 1];
            big_->many_files("mixed/" + std::to_string(i % 10), 1, name, none);
        }
    }
    static void TearDownTestSuite() {
        delete big_;
        big_ = nullptr;
    }

    void SetUp() override {
        scan::Progress progress;
        auto scanned = scan::scan_folder(big_->root(), progress);
        ASSERT_TRUE(scanned.has_value());
        auto guard = commands::lock_tree(*state.stored_scan);
        guard.stored() = commands::StoredScan{std::move(*scanned), 1};
    }

    host::Reply search(const std::string& pattern, std::uint64_t limit = 100) {
        return commands::search(state, 1, 0, commands::SearchArgs{pattern, 0, 0, 0, limit});
    }

    // The query started on a thread of its own, once it holds the tree lock.
    std::future<host::Reply> start_holding_the_tree(std::function<host::Reply()> query) {
        std::future<host::Reply> running = std::async(std::launch::async, std::move(query));
        commands::TreeSlot& slot = *state.stored_scan;
        while (slot.lock.try_lock()) {
            slot.lock.unlock();
            if (running.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                ADD_FAILURE() << "the query ended before it was seen holding the tree";
                break;
            }
            std::this_thread::yield();
        }
        return running;
    }

    static bool done(std::future<host::Reply>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    static TempTree* big_;
    commands::AppState state;
};

TempTree* LongQueries::big_ = nullptr;

template <class F>
double ms_of(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

TEST_F(LongQueries, HostilePatternsCostAFewPlainPassesOverTheNames) {
    commands::SharedTreeGuard guard = commands::lock_tree_shared(*state.stored_scan);
    const scan::ScanTree& tree = guard.stored()->tree;
    // The least a question about every name costs: each byte read once, in order, its case
    // folded (a hash of the folded names; the median of three passes).
    volatile std::uint64_t sink = 0;
    std::vector<double> passes;
    for (int i = 0; i < 3; ++i)
        passes.push_back(ms_of([&] {
            std::uint64_t hash = 0;
            for (std::size_t id = 0; id < tree.arena_size(); ++id)
                for (const char c : tree.name(static_cast<scan::NodeId>(id)))
                    hash = hash * 31 + static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
            sink = hash;
        }));
    std::sort(passes.begin(), passes.end());
    const double plain = passes[1];
    struct Case {
        const char* what;
        std::string pattern;
        bool some;  // whether any name matches
    };
    const std::string qs30(30, '?'), qs200(200, '?');
    std::string ab;
    for (int i = 0; i < 120; ++i) ab += "ab";
    for (const Case& c : {Case{"a long run to find", "*" + std::string(240, 'a') + "b*", false},
                          Case{"a character 31 from the end", "*a" + qs30 + "0", true},
                          Case{"a character 201 before another", "*a" + qs200 + "b*", true},
                          Case{"a long alternation to find", "*" + ab + "*", false},
                          Case{"a long word to find", std::string(240, 'a') + "b", false},
                          // What a backtracking matcher tries in every way a run of a's splits.
                          Case{"nested runs that fail at the end", "/^(a+)+$/", false},
                          Case{"overlapping choices", "/^(a|aa)+$/", false},
                          Case{"overlapping choices that succeed", "/(a|aa)+b/", true},
                          Case{"twenty runs to a missing x", "/(.*a){20}x/", false}}) {
        SCOPED_TRACE(c.what);
        const auto query = scan::read_name_query(c.pattern);
        ASSERT_TRUE(query.has_value()) << query.error();
        const scan::SearchFilter filter{query->pattern};
        scan::FoundList found;
        const double took = ms_of([&] { found = scan::search(tree, 0, filter, 100); });
        EXPECT_EQ(found.items.empty(), !c.some);
        EXPECT_LE(took, 20 * plain) << "search " << took << " ms, plain pass " << plain << " ms";
    }
}

TEST_F(LongQueries, AnExpressionThatWouldTakeTooLongStopsWithASentence) {
    // Its DFA outgrows any memory over random a/b names, so RE2 steps a program of 800
    // instructions over every byte: about half a minute for the 50,000 names.
    const std::string hostile = "/[ab]{10,200}b[ab]{10,200}c/";
    {
        commands::SharedTreeGuard guard = commands::lock_tree_shared(*state.stored_scan);
        const scan::ScanTree& tree = guard.stored()->tree;
        scan::SearchFilter filter{scan::read_name_query(hostile)->pattern};
        filter.time_limit = std::chrono::milliseconds(2000);
        std::expected<scan::FoundList, scan::SearchStop> found;
        const double took = ms_of([&] { found = scan::search(tree, 0, filter, 100, scan::StopCheck()); });
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error(), scan::SearchStop::TooSlow);
        EXPECT_LE(took, 2 * 2000.0) << "the search stopped only after " << took << " ms";
        // A limit stops nothing that keeps within it: a word and an ordinary expression.
        for (const char* ordinary : {"aab", "/^a+[0-9]+$/"}) {
            SCOPED_TRACE(ordinary);
            scan::SearchFilter within{scan::read_name_query(ordinary)->pattern};
            within.time_limit = std::chrono::milliseconds(60000);
            EXPECT_TRUE(scan::search(tree, 0, within, 100, scan::StopCheck()).has_value());
        }
    }
    // The command says why, within its own limit (and a generous margin).
    const auto t0 = Clock::now();
    EXPECT_EQ(search(hostile), host::Reply(std::unexpected(std::string(scan::kSearchTooSlowMessage))));
    EXPECT_LE(Clock::now() - t0, 2 * commands::kSearchTimeLimit);
}

TEST_F(LongQueries, APageOfChildrenDoesNotWaitForASearch) {
    // A pattern that matches every name lists the most: the search holds the tree longest.
    std::future<host::Reply> running = start_holding_the_tree([this] { return search("*a*", 10000); });
    const host::Reply page = commands::children(state, 1, 0);
    EXPECT_FALSE(done(running)) << "the page came only after the search";
    EXPECT_TRUE(page.has_value());
    const host::Reply found = running.get();
    EXPECT_TRUE(found.has_value()) << found.error();  // a page is no reason to stop
}

TEST_F(LongQueries, ANewerSearchSupersedesTheRunningOne) {
    std::future<host::Reply> older = start_holding_the_tree([this] { return search("*a?" + std::string(20, '?')); });
    const host::Reply newer = search("*b?c");
    EXPECT_TRUE(newer.has_value());
    EXPECT_EQ(older.get(), kSuperseded);
}

// Each kind of query, and a call of it: a small answer, as these cases are about who waits.
struct Kind {
    const char* what;
    QueryKind kind;
    std::function<host::Reply(commands::AppState&)> query;
};
std::vector<Kind> every_kind() {
    const commands::TreemapArgs small{100, 100, 1};
    return {
        {"search", QueryKind::Search,
         [](commands::AppState& s) { return commands::search(s, 1, 0, commands::SearchArgs{"*7", 0, 0, 0, 10}); }},
        {"largest files", QueryKind::LargestFiles,
         [](commands::AppState& s) { return commands::largest_files(s, 1, 0, 10); }},
        {"type totals", QueryKind::TypeTotals, [](commands::AppState& s) { return commands::type_totals(s, 1, 0); }},
        {"treemap", QueryKind::Treemap, [small](commands::AppState& s) { return commands::treemap(s, 1, 0, small); }},
        {"treemap matches", QueryKind::TreemapMatches,
         [small](commands::AppState& s) { return commands::treemap_matches(s, 1, 0, small, ""); }},
    };
}

TEST_F(LongQueries, AQueryWaitingForTheTreeGivesWayToANewerOneOfItsKindOnly) {
    const std::vector<Kind> kinds = every_kind();
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        const auto asked = [&](QueryKind kind) { return state.query_tickets[static_cast<std::size_t>(kind)].load(); };
        const auto start = [&](const Kind& q) {
            const std::uint64_t before = asked(q.kind);
            auto f = std::async(std::launch::async, [&] { return q.query(state); });
            while (asked(q.kind) == before) std::this_thread::yield();  // it has taken its place
            return f;
        };
        std::vector<std::future<host::Reply>> others;
        std::future<host::Reply> older, newer;
        {
            // Held alone, so every query waits: they are all asked before any of them runs.
            commands::TreeGuard held = commands::lock_tree(*state.stored_scan);
            older = start(k);
            for (const Kind& other : kinds)
                if (other.kind != k.kind) others.push_back(start(other));
            newer = start(k);
        }
        EXPECT_EQ(older.get(), kSuperseded);
        const host::Reply answer = newer.get();
        EXPECT_TRUE(answer.has_value()) << answer.error();
        for (auto& other : others) {
            const host::Reply r = other.get();
            EXPECT_TRUE(r.has_value()) << r.error();
        }
    }
}

TEST_F(LongQueries, AChangeOfTheTreeSupersedesEveryRunningQuery) {
    struct Case {
        const char* what;
        std::function<host::Reply(commands::AppState&)> query;
    };
    const commands::TreemapArgs whole{commands::kMaxTreemapSide, commands::kMaxTreemapSide, 1};
    for (const Case& c : {
             Case{"search", [](commands::AppState& s) {
                      return commands::search(s, 1, 0, commands::SearchArgs{"*a?" + std::string(20, '?'), 0, 0, 0, 100});
                  }},
             // A DFA would need a state for every 21 characters seen: RE2 steps its program per byte.
             Case{"search by an expression", [](commands::AppState& s) {
                      return commands::search(s, 1, 0, commands::SearchArgs{"/a[ab]{20}x/", 0, 0, 0, 100});
                  }},
             Case{"largest files", [](commands::AppState& s) { return commands::largest_files(s, 1, 0, 10000); }},
             Case{"type totals", [](commands::AppState& s) { return commands::type_totals(s, 1, 0); }},
             Case{"treemap", [whole](commands::AppState& s) { return commands::treemap(s, 1, 0, whole); }},
             Case{"treemap matches", [whole](commands::AppState& s) { return commands::treemap_matches(s, 1, 0, whole, ""); }},
         }) {
        SCOPED_TRACE(c.what);
        std::future<host::Reply> running = start_holding_the_tree([&] { return c.query(state); });
        // Re-sorting every folder changes the tree: it takes the lock alone.
        const host::Reply changed = commands::set_measure(state, 1, "allocated");
        EXPECT_EQ(changed, host::Reply("null"));
        EXPECT_EQ(running.get(), kSuperseded);
        EXPECT_EQ(commands::set_measure(state, 1, "size"), host::Reply("null"));
    }
}

}  // namespace
}  // namespace qd::test
