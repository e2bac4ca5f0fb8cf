/*
 * Drives the command table through the scan commands, with a FakeHost standing in for the host and
 * a GatedScan wrapped around the real scan job. This lets tests hold a scan before its walk, run
 * code just before or after it, inject failures, or cancel at chosen points. The Commands fixture
 * points both log-location variables at a temporary tree, binds the host, registers the commands
 * with the gated job, and reads the log back as text. The tests check argument decoding and its
 * error texts, direct versus task dispatch, the exact JSON of results and pages, progress events,
 * the generation counter, the busy flag, rescan, and the launch target.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "commands/json_writer.h"
#include "commands/scan_commands.h"
#include "commands/state.h"
#include "commands/table.h"
#include "platform/paths.h"
#include "support/env_guard.h"
#include "support/fake_host.h"
#include "support/temp_tree.h"
#include "support/file_text.h"

namespace qd::commands {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Wraps the real scan job: while closed, a scan that has started waits (until opened or
// cancelled) before it walks; `before_walk` runs right before the walk, `after_scan` right after
// the tree is built.
class GatedScan {
public:
    // The job captures this, so the GatedScan must outlive the table that runs it. Under the lock,
    // the job marks itself entered and wakes wait_entered. While the gate is closed, it waits in 5
    // ms slices and rechecks progress.stop, so cancel_scan frees a held scan. The hooks and the
    // real walk run outside the lock.
    ScanJob job() {
        return [this](std::string_view path, scan::Progress& progress, std::shared_ptr<const scan::WalkRules> rules) {
            {
                std::unique_lock lock(m_);
                entered_ = true;
                cv_.notify_all();
                while (closed_ && !progress.stop.load()) cv_.wait_for(lock, 5ms);
            }
            if (before_walk) before_walk();
            auto scanned = scan::scan_folder(path, progress, std::move(rules));
            if (after_scan) after_scan();
            return scanned;
        };
    }
    // Clearing entered_ makes wait_entered wait for the next scan to arrive, not one that entered
    // earlier.
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
        entered_ = false;
    }
    // The notify wakes a held job at once, rather than at its next 5 ms check.
    void open() {
        std::lock_guard lock(m_);
        closed_ = false;
        cv_.notify_all();
    }
    // Returns false after 30 s without a scan entering, so a hang fails the ASSERT instead of
    // blocking the test run.
    bool wait_entered() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 30s, [&] { return entered_; });
    }
    std::function<void()> before_walk;
    // Runs once the walk and the build are done, before start_scan goes on.
    std::function<void()> after_scan;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false, entered_ = false;
};

using test::slurp;

std::string item_args(std::uint64_t generation, std::uint64_t id) {
    return json{{"generation", generation}, {"id", id}}.dump();
}

class Commands : public ::testing::Test {
protected:
    // Both XDG_STATE_HOME and LOCALAPPDATA point at the logs tree, so the log lands at
    // Quendrile/quendrile.log under either platform's rules.
    void SetUp() override {
        env.set("XDG_STATE_HOME", logs.root()).set("LOCALAPPDATA", logs.root());
        table.bind_host(host);
        register_scan_commands(table, gate.job());
    }

    std::string log_text() const { return slurp(logs.path("Quendrile/quendrile.log")); }

    host::Reply start(const std::string& path) {
        return test::call(table, "start_scan", json{{"path", path}}.dump());
    }
    // A scan that must succeed; the parsed ScanResult.
    json scan_ok(const std::string& path) {
        const host::Reply r = start(path);
        EXPECT_TRUE(r.has_value()) << r.error();
        // On failure, the failure is recorded and a null json is returned, so the test can go on
        // to its other checks.
        return r ? json::parse(*r) : json();
    }
    host::Reply children(std::uint64_t generation, std::uint64_t id) {
        return test::call(table, "children", item_args(generation, id));
    }
    host::Reply rescan(std::uint64_t generation, std::uint64_t id) {
        return test::call(table, "rescan", item_args(generation, id));
    }
    // Id of the child named `name` of folder `id`.
    std::uint32_t child_id(std::uint64_t generation, std::uint32_t id, const std::string& name) {
        const host::Reply page = children(generation, id);
        if (!page) throw std::runtime_error("children failed: " + page.error());
        const json parsed = json::parse(*page);
        for (const json& item : parsed["items"])
            if (item["name"] == name) return item["id"].get<std::uint32_t>();
        throw std::runtime_error("no child " + name);
    }

    test::TempTree logs;
    test::EnvGuard env;
    test::TempTree tree;
    AppState state;
    test::FakeHost host;
    GatedScan gate;
    CommandTable table{state};  // last: joined before everything it uses goes away
};

// Whole error replies, compared against results with EXPECT_EQ.
const host::Reply kStaleReply = std::unexpected(std::string("STALE"));
const host::Reply kBusyReply = std::unexpected(std::string("BUSY"));
const host::Reply kCancelledReply = std::unexpected(std::string("CANCELLED"));

// ---- The table: argument decoding, modes, the command boundary -------------------------------

TEST_F(Commands, StartScanLeavesOutWhatItsOptionsSayAndRescansKeepThem) {
    // Excluding *.tmp and node_modules/ keeps only a.c (5) and sub/d.c (3): 8 bytes, 2 files, and
    // 1 folder (sub). Three items are excluded: b.tmp, sub/c.tmp and node_modules.
    tree.file("a.c", 5).file("b.tmp", 100).file("sub/c.tmp", 7).file("sub/d.c", 3).file("node_modules/e.js", 50);
    const host::Reply bad = test::call(table, "start_scan",
                                       json{{"path", tree.root()}, {"exclude", {"*.tmp", "sub/[x"}}}.dump());
    // The position is one-based: "[" is the fifth character of "sub/[x". A bad pattern is refused
    // before any generation is taken.
    EXPECT_EQ(bad, host::Reply(std::unexpected(std::string(
                       "The exclude pattern \"sub/[x\" cannot be used: \"[\" has no closing \"]\" at position 5."))));
    EXPECT_EQ(state.generation.load(), 0u) << "refused before the scan took a generation";
    const host::Reply r = test::call(
        table, "start_scan",
        json{{"path", tree.root()}, {"exclude", {"*.tmp", "node_modules/"}}, {"oneFileSystem", true}}.dump());
    ASSERT_TRUE(r) << r.error();
    const json root = json::parse(*r)["root"];
    EXPECT_EQ(root["size"], 8);
    EXPECT_EQ(root["files"], 2);
    EXPECT_EQ(root["dirs"], 1);
    EXPECT_EQ(root["excludedItems"], 3);
    EXPECT_EQ(root["excludePatterns"], 2);
    const std::uint64_t gen = json::parse(*r)["generation"];
    const std::uint32_t sub = child_id(gen, 0, "sub");
    // The rescan answer is the root's record. The stored patterns still apply, so the root becomes
    // 5 + 3 + 1 = 9, and the excluded count rises to 4 with f.tmp. f.tmp is listed with excluded
    // set and size 0.
    tree.file("sub/f.tmp", 1000).file("sub/g.c", 1);
    const host::Reply again = rescan(gen, sub);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(json::parse(*again)["size"], 9);
    EXPECT_EQ(json::parse(*again)["excludedItems"], 4);
    const json page = json::parse(*children(gen, sub));
    bool saw = false;
    for (const json& item : page["items"])
        if (item["name"] == "f.tmp") saw = item.value("excluded", false) && item["size"] == 0;
    EXPECT_TRUE(saw) << page.dump();
    // A scan without options marks nothing.
    const json plain = scan_ok(tree.root())["root"];
    // With no options, every file counts: 5 + 100 + 7 + 3 + 50 + 1000 + 1 = 1166.
    EXPECT_EQ(plain["size"], 1166);
    EXPECT_FALSE(plain.contains("excludedItems"));
}

TEST_F(Commands, ArgumentsAreCheckedBeforeTheCommandRuns) {
    std::atomic<int> ran{0};
    // A task command taking a Bool and a U32. The counter shows whether any bad call reached the
    // handler.
    table.add("probe", Mode::Task, {{"flag", ArgType::Bool}, {"id", ArgType::U32}},
              [&](const Args& a, CommandContext&) -> host::Reply {
                  ++ran;
                  return json{{"flag", a.boolean("flag")}, {"id", a.u32("id")}}.dump();
              });
    const std::string id_range = "a whole number from 0 to 4294967295";
    struct Case {
        std::string command, args, error;
    };
    // Missing arguments are reported in declaration order, so flag comes before id. 1 and null are
    // not booleans. -1, 2^32, 1.0 and "1" are all refused as U32. A non-object and unparsable text
    // get the same message. generation uses the U64 range.
    const std::vector<Case> cases = {
        {"probe", "{}", "The command probe needs the argument \"flag\"."},
        {"probe", R"({"flag":true})", "The command probe needs the argument \"id\"."},
        {"probe", R"({"flag":1,"id":0})", "The argument \"flag\" of the command probe must be true or false."},
        {"probe", R"({"flag":null,"id":0})", "The argument \"flag\" of the command probe must be true or false."},
        {"probe", R"({"flag":true,"id":-1})", "The argument \"id\" of the command probe must be " + id_range + "."},
        {"probe", R"({"flag":true,"id":4294967296})", "The argument \"id\" of the command probe must be " + id_range + "."},
        {"probe", R"({"flag":true,"id":1.0})", "The argument \"id\" of the command probe must be " + id_range + "."},
        {"probe", R"({"flag":true,"id":"1"})", "The argument \"id\" of the command probe must be " + id_range + "."},
        {"probe", "[]", "The arguments of the command probe must be a JSON object."},
        {"probe", "{\"flag\":", "The arguments of the command probe must be a JSON object."},
        {"children", R"({"generation":-3,"id":0})",
         "The argument \"generation\" of the command children must be a whole number from 0 to 18446744073709551615."},
        {"start_scan", R"({"path":5})", "The argument \"path\" of the command start_scan must be a string."},
        {"rescan", R"({"id":0})", "The command rescan needs the argument \"generation\"."},
        {"start_scan", R"({"path":"/","exclude":["a",1]})",
         "The argument \"exclude\" of the command start_scan must be an array of strings."},
        {"start_scan", R"({"path":"/","exclude":"a"})",
         "The argument \"exclude\" of the command start_scan must be an array of strings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_EQ(test::call(table, c.command, c.args), host::Reply(std::unexpected(c.error)));
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(state.generation.load(), 0u);

    // Extra members are ignored; the largest values pass.
    EXPECT_EQ(test::call(table, "probe", R"({"id":4294967295,"flag":false,"extra":[1]})"),
              host::Reply(R"({"flag":false,"id":4294967295})"));
    // The largest u64 generation and u32 id pass decoding, then answer STALE because no scan has
    // that generation.
    EXPECT_EQ(test::call(table, "children", R"({"generation":18446744073709551615,"id":4294967295})"),
              kStaleReply);
    EXPECT_EQ(test::call(table, "no_such_command"), host::Reply(std::unexpected(std::string("<not a command>"))));
}

// Direct commands answer inside dispatch, on the calling thread. Task commands run on another
// thread, and test::call waits for their reply.
TEST_F(Commands, DirectCommandsAnswerOnTheCallingThreadAndTasksElsewhere) {
    std::thread::id task_thread;
    table.add("where", Mode::Task, {}, [&](const Args&, CommandContext&) -> host::Reply {
        task_thread = std::this_thread::get_id();
        return std::string("null");
    });
    for (const char* direct : {"cancel_scan", "take_launch_target"}) {
        std::optional<host::Reply> answer;
        std::thread::id answered_on;
        ASSERT_TRUE(table.dispatch(direct, "{}", [&](host::Reply r) {
            answer = std::move(r);
            answered_on = std::this_thread::get_id();
        }));
        ASSERT_TRUE(answer.has_value()) << direct << " was not answered before dispatch returned";
        EXPECT_EQ(*answer, host::Reply("null"));
        EXPECT_EQ(answered_on, std::this_thread::get_id());
    }
    EXPECT_EQ(test::call(table, "where"), host::Reply("null"));
    EXPECT_NE(task_thread, std::this_thread::get_id());
}

// A thrown std exception becomes "failed: " followed by its message. Anything else thrown becomes
// "failed unexpectedly."
TEST_F(Commands, AFailureInsideAHandlerBecomesItsErrorText) {
    table.add("boom", Mode::Task, {}, [](const Args&, CommandContext&) -> host::Reply {
        throw std::runtime_error("the disk is on fire");
    });
    table.add("boom_direct", Mode::Direct, {}, [](const Args&, CommandContext&) -> host::Reply { throw 42; });
    EXPECT_EQ(test::call(table, "boom"),
              host::Reply(std::unexpected(std::string("The command boom failed: the disk is on fire"))));
    EXPECT_EQ(test::call(table, "boom_direct"),
              host::Reply(std::unexpected(std::string("The command boom_direct failed unexpectedly."))));
    // The runtime is still serving.
    EXPECT_EQ(children(1, 0), kStaleReply);
}

// run returns std::expected: the value, what() from a thrown std exception, or "unknown
// exception". The last lambda returns void, so its result is expected<void, string>.
TEST(SerialWorker, ReportsFailuresAsText) {
    SerialWorker worker;
    EXPECT_EQ(worker.run([] { return 7; }), (std::expected<int, std::string>(7)));
    auto thrown = worker.run([]() -> int { throw std::runtime_error("bad sector"); });
    EXPECT_EQ(thrown, (std::expected<int, std::string>(std::unexpect, "bad sector")));
    auto odd = worker.run([] { throw 1; });
    EXPECT_EQ(odd, (std::expected<void, std::string>(std::unexpect, "unknown exception")));
}

// ---- start_scan and children ------------------------------------------------------------------

TEST_F(Commands, ChildrenBeforeAnyScanIsStale) { EXPECT_EQ(children(0, 0), kStaleReply); }

#ifndef _WIN32  // Wine gives no folder's space on disk to a test that asks by name
// The files have sizes 5, 7 and 11 and modified times 1000000, 2000000 and 500. The root's size is
// 23, it holds 3 files and 2 folders (a and a/b, itself not counted), and its modified time is the
// largest, 2000000. The path is padded with blanks and quotes, which are stripped. The name is
// compared through json dump, so the quote and backslash are escaped.
TEST_F(Commands, ScanAnswersTheRootAndPagesAsExactJson) {
    tree.file("a/x", 5, 1000000).file("a/b/y", 7, 2000000).file("z\"q\\", 11, 500);
    const host::Reply r = start("  \"" + tree.root() + "\"  ");
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string name = json(tree.root()).dump();
    // Space on disk: the folders' own listings (the fixture's files are sparse).
    const auto blocks = [this](const char* rel) { return test::allocated_bytes(tree.path(rel)); };
    const std::string a_disk = std::to_string(blocks("a") + blocks("a/b")) + R"(,"countedElsewhere":false)";
    const std::string root_disk = std::to_string(blocks("") + blocks("a") + blocks("a/b")) + R"(,"countedElsewhere":false)";
    EXPECT_EQ(*r, R"({"generation":1,"root":{"id":0,"parentId":null,"name":)" + name +
                      R"(,"isDir":true,"size":23,"files":3,"dirs":2,"modified":2000000,"error":false,"hasChildren":true,"allocated":)" +
                      root_disk + "}}");

    const std::uint32_t a = child_id(1, 0, "a"), z = child_id(1, 0, "z\"q\\");
    // a (12) comes before z (11) in the page, and nothing is left over for the more fields.
    EXPECT_EQ(children(1, 0),
              host::Reply(R"({"items":[{"id":)" + std::to_string(a) +
                          R"(,"parentId":0,"name":"a","isDir":true,"size":12,"files":2,"dirs":1,"modified":2000000,"error":false,"hasChildren":true,"allocated":)" +
                          a_disk + R"(},{"id":)" +
                          std::to_string(z) +
                          R"(,"parentId":0,"name":"z\"q\\","isDir":false,"size":11,"files":1,"dirs":0,"modified":500,"error":false,"hasChildren":false,"allocated":0,"countedElsewhere":false}],"moreCount":0,"moreSize":0,"moreAllocated":0})"));
    // From an offset: the page from that child on; past the end, an empty page.
    struct OffsetCase {
        const char* offset;
        host::Reply answer;
    };
    const std::string z_record = R"({"id":)" + std::to_string(z) +
                                 R"(,"parentId":0,"name":"z\"q\\","isDir":false,"size":11,"files":1,"dirs":0,"modified":500,"error":false,"hasChildren":false,"allocated":0,"countedElsewhere":false})";
    const host::Reply empty_page(R"({"items":[],"moreCount":0,"moreSize":0,"moreAllocated":0})");
    // Offset 0 matches the full page, and 1 starts at z. 2 and the largest u64 give an empty page.
    // -1 and the string "1" fail decoding.
    for (const OffsetCase& c :
         {OffsetCase{"0", children(1, 0)}, OffsetCase{"1", host::Reply(R"({"items":[)" + z_record + R"(],"moreCount":0,"moreSize":0,"moreAllocated":0})")},
          OffsetCase{"2", empty_page}, OffsetCase{"18446744073709551615", empty_page},
          OffsetCase{"-1", std::unexpected(std::string(
                               "The argument \"offset\" of the command children must be a whole number from 0 to 18446744073709551615."))},
          OffsetCase{"\"1\"", std::unexpected(std::string(
                                  "The argument \"offset\" of the command children must be a whole number from 0 to 18446744073709551615."))}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(test::call(table, "children", std::string(R"({"generation":1,"id":0,"offset":)") + c.offset + "}"),
                  c.answer);
    }
    // A file has an empty page; an id past the arena and another generation are stale.
    EXPECT_EQ(children(1, z), host::Reply(R"({"items":[],"moreCount":0,"moreSize":0,"moreAllocated":0})"));

    // The measure: pages by either one on request, the stored order switched in place.
    const auto first_name = [this](const std::string& args) {
        const host::Reply page = test::call(table, "children", args);
        return page ? json::parse(*page)["items"][0]["name"].get<std::string>() : page.error();
    };
    // "by" picks the order for each request, so after set_measure switches to allocated, asking by
    // size still puts a first. A set_measure with another generation is STALE.
    EXPECT_EQ(first_name(R"({"generation":1,"id":0,"by":"size"})"), "a");
    EXPECT_EQ(first_name(R"({"generation":1,"id":0,"by":"nonsense"})"),
              "Unknown measure: nonsense. Use size or allocated.");
    EXPECT_EQ(test::call(table, "set_measure", R"({"generation":2,"measure":"allocated"})"), kStaleReply);
    EXPECT_EQ(test::call(table, "set_measure", R"({"generation":1,"measure":"allocated"})"), host::Reply("null"));
    EXPECT_EQ(first_name(R"({"generation":1,"id":0,"by":"size"})"), "a");
    EXPECT_EQ(test::call(table, "set_measure", R"({"generation":1,"measure":"size"})"), host::Reply("null"));
    // 99 is past the arena. Generations 2 and 0 were never stored.
    EXPECT_EQ(children(1, 99), kStaleReply);
    EXPECT_EQ(children(2, 0), kStaleReply);
    EXPECT_EQ(children(0, 0), kStaleReply);

    // The start and done lines appear in that order, with the final counts, and the busy flag is
    // released by the time the answer arrives.
    const std::string log = log_text();
    EXPECT_NE(log.find(" scan started: " + tree.root() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" scan done: 3 files, 2 folders, 23 bytes\n"), std::string::npos) << log;
    EXPECT_LT(log.find("scan started"), log.find("scan done"));
    EXPECT_FALSE(state.busy->load());
}
#endif

// Every malformed or unusable path gets its message before the busy flag, the generation or the
// log are touched. The missing path's message shows it with the quotes and blanks stripped.
TEST_F(Commands, PathProblemsAreAnsweredBeforeAnythingIsTakenOrLogged) {
    tree.file("x.txt", 3);
    const bool windows = platform::native_path_style() == platform::PathStyle::Windows;
    const std::string message = windows ? "Enter a full folder path, for example C:\\ or D:\\Data."
                                        : "Enter a full folder path, for example / or /home/data.";
    struct Case {
        std::string path, error;
    };
    std::vector<Case> cases = {
        {"", message},
        {"\"\"", message},
        {"-x", message},
        {"Data", message},
        {"C:Data", message},
        {tree.path("x.txt"), tree.path("x.txt") + " is not a folder or cannot be opened."},
        {" \"" + tree.path("missing") + "\" ", tree.path("missing") + " is not a folder or cannot be opened."},
    };
    if (!windows) cases.push_back({"d:", message});  // a drive's root there
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(start(c.path), host::Reply(std::unexpected(c.error)));
    }
    // Also while another long operation runs: the path is checked first.
    {
        auto busy = acquire_busy(state.busy);
        ASSERT_TRUE(busy.has_value());
        EXPECT_EQ(start("Data"), host::Reply(std::unexpected(message)));
        EXPECT_EQ(start(tree.root()), kBusyReply);
    }
    // The refusals took no generation and created no log, so the first good scan is generation 1.
    EXPECT_EQ(state.generation.load(), 0u);
    EXPECT_FALSE(std::filesystem::exists(logs.path("Quendrile/quendrile.log")));
    EXPECT_EQ(scan_ok(tree.root())["generation"], 1);
}

// The host's events accumulate over the rounds, so round n allows at most n. An empty root reports
// modified as null and allocated as its own blocks. Progress counts the scanned folder itself in
// dirs (1), while the record says 0.
TEST_F(Commands, EmptyFolderGivesAtMostOneProgressEventWithTheFolderCounted) {
    const auto folder_blocks = test::allocated_bytes(tree.root());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(start(tree.root()),
                  host::Reply(R"({"generation":)" + std::to_string(round) +
                              R"(,"root":{"id":0,"parentId":null,"name":)" + json(tree.root()).dump() +
                              R"(,"isDir":true,"size":0,"files":0,"dirs":0,"modified":null,"error":false,"hasChildren":false,"allocated":)" +
                              std::to_string(folder_blocks) + R"(,"countedElsewhere":false}})"));
        const auto events = host.events("scan-progress");
        ASSERT_LE(events.size(), static_cast<std::size_t>(round));
        for (const auto& e : events)
            EXPECT_EQ(e.payload, R"({"files":0,"dirs":1,"bytes":0,"current":)" + json(tree.root()).dump() +
                                     R"(,"allocated":0})");
        // The reports end before the answer: nothing arrives afterwards.
        EXPECT_EQ(host.running_timers(), 0u);
        // After the answer, no timer remains, and a whole interval plus 100 ms passes with no
        // further emit attempt.
        const std::size_t seen = host.emit_attempts();
        std::this_thread::sleep_for(kProgressInterval + 100ms);
        EXPECT_EQ(host.emit_attempts(), seen);
    }
    EXPECT_EQ(host.events().size(), host.events("scan-progress").size());
}

// The walk starts only once two reports have been attempted, so the scan takes at least two
// intervals. There are at least three events: the two early ones and the final one. The final one
// has dirs 3 (a, a/b and the root), while the record says 2.
TEST_F(Commands, ProgressEventsEveryIntervalAndTheLastCarriesTheFinalCounts) {
    tree.file("a/x", 5).file("a/b/y", 7).file("z", 11);
    gate.before_walk = [&] { ASSERT_TRUE(host.wait_for_attempts(2)); };
    const auto started = std::chrono::steady_clock::now();
    const json result = scan_ok(tree.root());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * kProgressInterval);
    const auto events = host.events("scan-progress");
    ASSERT_GE(events.size(), 3u);
    // Before the walk nothing was counted; the event sent after the walk has the totals.
    EXPECT_EQ(events.front().payload, R"({"files":0,"dirs":0,"bytes":0,"current":"","allocated":0})");
    const json last = json::parse(events.back().payload);
    EXPECT_EQ(last["files"], 3);
    EXPECT_EQ(last["dirs"], 3);  // the scanned folder counts too
    EXPECT_EQ(last["bytes"], 23);
    EXPECT_EQ(result["root"]["dirs"], 2);
}

// The held timer never fires, yet exactly one event goes out: the final counts (1 + 2 + 3 = 6
// bytes), sent before the answer. Its allocated equals the sum over the root's children.
TEST_F(Commands, TheAnswerWaitsForNoTickAndTheLastCountsGoOutBeforeIt) {
    tree.file("a", 1).file("b", 2).file("c", 3);
    host.hold_timers(true);  // a loop that never gets round to the timer
    const json result = scan_ok(tree.root());
    EXPECT_EQ(result["root"]["files"], 3);
    const auto events = host.events("scan-progress");
    ASSERT_EQ(events.size(), 1u);
    // The space on disk counted is the files' as the listing gave it (the scanned folder's own
    // is the tree's).
    std::uint64_t on_disk = 0;
    const json page = json::parse(*children(result["generation"], 0));
    for (const json& item : page["items"]) on_disk += item["allocated"].get<std::uint64_t>();
    EXPECT_EQ(events[0].payload, R"({"files":3,"dirs":1,"bytes":6,"current":)" + json(tree.root()).dump() +
                                     R"(,"allocated":)" + std::to_string(on_disk) + "}");
    EXPECT_EQ(host.running_timers(), 0u);
}

// With stop already set, no timer starts, finish gives nothing, and no emit is attempted.
TEST(ProgressEvents, NothingIsSentWhenStopIsSetFirst) {
    test::FakeHost host;
    auto progress = std::make_shared<scan::Progress>();
    progress->stop = true;
    ProgressEvents events(host, progress);
    EXPECT_EQ(host.running_timers(), 0u);
    EXPECT_EQ(events.finish(), std::nullopt);
    EXPECT_EQ(host.emit_attempts(), 0u);
}

// The first attempt fails, and the timer ends with it. The loop allows up to 1000 × 5 ms for that.
// finish then sends no last report.
TEST_F(Commands, AFailedEmitEndsOnlyTheProgressReporting) {
    host.fail_emit("the page is gone");
    {
        ProgressEvents events(host, std::make_shared<scan::Progress>());
        ASSERT_TRUE(host.wait_for_attempts(1));
        // The timer ended with the failed report, and no last report follows.
        for (int i = 0; i < 1000 && host.running_timers() > 0; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(host.running_timers(), 0u);
        EXPECT_EQ(events.finish(), std::nullopt);
        EXPECT_EQ(host.emit_attempts(), 1u);
    }
    EXPECT_NE(log_text().find(" WARN: progress emit failed: the page is gone\n"), std::string::npos);

    // In a real scan, the scan goes on and succeeds.
    tree.file("f", 1);
    // The earlier attempt counts toward the two, so this scan's reporter makes one failing attempt
    // and nothing more, and the total stays 2.
    gate.before_walk = [&] { ASSERT_TRUE(host.wait_for_attempts(2)); };
    EXPECT_EQ(scan_ok(tree.root())["root"]["size"], 1);
    EXPECT_EQ(host.emit_attempts(), 2u);
}

// The fake's emit throws, and the progress thread dies. That is logged as a warning, and the scan
// still returns generation 1.
TEST_F(Commands, AProgressThreadThatDiesIsLoggedAndTheScanStillSucceeds) {
    host.throw_on_emit(true);
    gate.before_walk = [&] { ASSERT_TRUE(host.wait_for_attempts(1)); };
    EXPECT_EQ(scan_ok(tree.root())["generation"], 1);
    EXPECT_NE(log_text().find(" WARN: progress thread panicked: transport broke\n"), std::string::npos) << log_text();
}

// ---- Generation and busy rules ----------------------------------------------------------------

TEST_F(Commands, CancelledScanConsumesAGenerationAndKeepsTheOldTree) {
    // Three scans take generations 1 to 3, and each logs one done line.
    tree.file("a/x", 5);
    for (int g = 1; g <= 3; ++g) EXPECT_EQ(scan_ok(tree.root())["generation"], g);
    const std::size_t done_lines = [&] {
        std::size_t n = 0;
        for (auto p = log_text().find("scan done"); p != std::string::npos; p = log_text().find("scan done", p + 1)) ++n;
        return n;
    }();
    EXPECT_EQ(done_lines, 3u);

    // The closed gate holds the fourth scan, which has already taken generation 4, while
    // generation 3 stays readable. Cancelling sets stop, which frees the gate loop. The scan
    // answers CANCELLED and stores nothing. Generation 4 stays stale, the busy flag and the
    // progress slot are cleared, and no done line follows the last start.
    gate.close();
    auto cancelled = test::call_async(table, "start_scan", json{{"path", tree.root()}}.dump());
    ASSERT_TRUE(gate.wait_entered());
    EXPECT_EQ(state.generation.load(), 4u);
    EXPECT_EQ(children(3, 0).has_value(), true);  // the old tree stays readable meanwhile
    EXPECT_EQ(test::call(table, "cancel_scan"), host::Reply("null"));
    ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), host::Reply(std::unexpected(std::string("CANCELLED"))));

    EXPECT_TRUE(children(3, 0).has_value());
    EXPECT_EQ(children(4, 0), kStaleReply);
    EXPECT_FALSE(state.busy->load());
    {
        std::lock_guard lock(state.progress_lock);
        EXPECT_EQ(state.progress_slot, nullptr);
    }
    EXPECT_EQ(log_text().find("scan done", log_text().rfind("scan started")), std::string::npos);
    // With nothing running, cancelling does nothing, and the next scan takes generation 5.
    EXPECT_EQ(test::call(table, "cancel_scan"), host::Reply("null"));
    gate.open();
    EXPECT_EQ(scan_ok(tree.root())["generation"], 5);
}

TEST_F(Commands, ACancelAfterTheBuildBeforeTheStoreWinsAndALaterOneChangesNothing) {
    tree.file("a/x", 5);
    const json first = scan_ok(tree.root());
    const host::Reply page = children(1, 0);
    ASSERT_TRUE(page.has_value());
    tree.file("b/y", 7);
    // The cancel lands after the tree is built but before it is stored, and it still wins:
    // generation 2 is used up, and generation 1 answers exactly as before.
    gate.after_scan = [&] { EXPECT_EQ(test::call(table, "cancel_scan"), host::Reply("null")); };
    EXPECT_EQ(start(tree.root()), kCancelledReply);
    // The stored scan is the one before, untouched.
    EXPECT_EQ(children(1, 0), page);
    EXPECT_EQ(children(2, 0), kStaleReply);
    EXPECT_EQ(log_text().find("scan done", log_text().rfind("scan started")), std::string::npos);

    gate.after_scan = nullptr;
    const json second = scan_ok(tree.root());
    EXPECT_EQ(second["generation"], 3);
    // A cancel after the store changes nothing, so generation 3 keeps both a and b.
    EXPECT_EQ(test::call(table, "cancel_scan"), host::Reply("null"));
    EXPECT_EQ(json::parse(children(3, 0).value())["items"].size(), 2u);
    EXPECT_EQ(first["root"]["size"], 5);
}

TEST_F(Commands, OnlyOneLongOperationAtATime) {
    tree.file("a/x", 5);
    scan_ok(tree.root());
    // The held scan has generation 2. A second start is BUSY and takes no number. rescan is BUSY
    // even with a bogus generation and id, while children still reads generation 1.
    gate.close();
    auto first = test::call_async(table, "start_scan", json{{"path", tree.root()}}.dump());
    ASSERT_TRUE(gate.wait_entered());
    EXPECT_EQ(start(tree.root()), kBusyReply);
    EXPECT_EQ(state.generation.load(), 2u);  // the refused scan took no number
    EXPECT_EQ(rescan(1, 0), kBusyReply);
    EXPECT_EQ(rescan(77, 4000000), kBusyReply);  // busy comes before stale
    EXPECT_TRUE(children(1, 0).has_value());
    gate.open();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(json::parse(first.get().value())["generation"], 2);
    EXPECT_TRUE(rescan(2, 0).has_value());
}

TEST_F(Commands, AFailedScanTaskIsLoggedAndTheOldTreeKept) {
    tree.file("a/x", 5);
    scan_ok(tree.root());
    // A throw inside the job gives the generic message and a log line. It uses up generation 2 and
    // releases the flag, so the next scan is 3.
    gate.before_walk = [] { throw std::runtime_error("bad sector"); };
    EXPECT_EQ(start(tree.root()),
              host::Reply(std::unexpected(std::string("The scan stopped unexpectedly. See quendrile.log."))));
    EXPECT_NE(log_text().find(" ERROR: scan task failed: bad sector\n"),
              std::string::npos)
        << log_text();
    EXPECT_TRUE(children(1, 0).has_value());
    EXPECT_EQ(children(2, 0), kStaleReply);
    EXPECT_FALSE(state.busy->load());
    gate.before_walk = nullptr;
    EXPECT_EQ(scan_ok(tree.root())["generation"], 3);
}

TEST_F(Commands, AFolderThatVanishesBeforeTheWalkIsNotAFolder) {
    tree.dir("gone/inner");
    const std::string path = tree.path("gone");
    // The folder passes the path check but is gone when the walk starts. The answer is "is not a
    // folder.", generation 1 is used up, and nothing is stored.
    gate.before_walk = [&] { std::filesystem::remove_all(path); };
    EXPECT_EQ(start(path), host::Reply(std::unexpected(path + " is not a folder.")));
    EXPECT_EQ(state.generation.load(), 1u);
    EXPECT_EQ(children(1, 0), kStaleReply);
}

// ---- rescan -----------------------------------------------------------------------------------

TEST_F(Commands, RescanUpdatesInPlaceAndKeepsTheGeneration) {
    tree.file("a/x", 5).file("a/b/y", 7).file("z", 11);
    scan_ok(tree.root());
    const std::uint32_t a = child_id(1, 0, "a");
    const std::uint32_t z = child_id(1, 0, "z");
    const std::uint32_t b = child_id(1, a, "b");
    const std::uint32_t x = child_id(1, a, "x");
    const std::string log_before = log_text();

    // Removing a/b and adding a/new (100) makes a 5 + 100 = 105 and the root 105 + 11 = 116, with
    // 3 files (x, new, z) and 1 folder (a).
    tree.file("a/new", 100).remove("a/b");
    const host::Reply r = rescan(1, a);
    ASSERT_TRUE(r.has_value()) << r.error();
    const json root = json::parse(*r);
    EXPECT_EQ(root["id"], 0);
    EXPECT_EQ(root["size"], 116);
    EXPECT_EQ(root["files"], 3);
    EXPECT_EQ(root["dirs"], 1);
    // The answer is the root's record as children would show it; z kept its id.
    EXPECT_EQ(child_id(1, 0, "z"), z);
    EXPECT_EQ(children(1, z), host::Reply(R"({"items":[],"moreCount":0,"moreSize":0,"moreAllocated":0})"));

    // What is still there keeps its id; what left is stale.
    EXPECT_EQ(child_id(1, a, "x"), x);
    EXPECT_EQ(children(1, b), kStaleReply);
    EXPECT_EQ(rescan(1, b), kStaleReply);

    // A rescan keeps the generation, logs nothing, and emits at most progress events.
    EXPECT_EQ(state.generation.load(), 1u);
    EXPECT_EQ(log_text(), log_before);
    EXPECT_TRUE(host.events().empty() || host.events().size() == host.events("scan-progress").size());
}

TEST_F(Commands, RescanStaleCases) {
    // Each case is STALE: no scan yet, a file, an older generation, an id past the arena, and a
    // folder removed since the scan, which is found when the rescan runs.
    EXPECT_EQ(rescan(0, 0), kStaleReply);  // no scan yet
    tree.file("a/b/y", 7).file("z", 11);
    scan_ok(tree.root());
    scan_ok(tree.root());
    const std::uint32_t a = child_id(2, 0, "a");
    const std::uint32_t z = child_id(2, 0, "z");
    const std::uint32_t b = child_id(2, a, "b");
    EXPECT_EQ(rescan(2, z), kStaleReply);           // a file
    EXPECT_EQ(rescan(1, a), kStaleReply);           // an older generation
    EXPECT_EQ(rescan(2, 4294967295u), kStaleReply); // past the arena
    tree.remove("a/b");
    EXPECT_EQ(rescan(2, b), kStaleReply);           // the folder no longer exists
    // The stale answers left the flag free, so a rescan of the root then works and drops b's id.
    EXPECT_FALSE(state.busy->load());
    EXPECT_TRUE(rescan(2, 0).has_value());
    EXPECT_EQ(children(2, b), kStaleReply);         // below the rescanned root
}

TEST_F(Commands, WhileAnotherOperationHoldsTheFlagRescanIsBusyAndChildrenWorks) {
    tree.file("a/x", 5);
    scan_ok(tree.root());
    // acquire_busy returns a guard. A second acquire fails with "BUSY" until release. rescan
    // checks busy before stale.
    auto busy = acquire_busy(state.busy);
    ASSERT_TRUE(busy.has_value());
    const auto second = acquire_busy(state.busy);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "BUSY");
    EXPECT_TRUE(state.busy->load());
    EXPECT_EQ(rescan(1, 0), kBusyReply);
    EXPECT_EQ(rescan(9, 4294967295u), kBusyReply);
    EXPECT_TRUE(children(1, 0).has_value());
    busy->release();
    EXPECT_TRUE(rescan(1, 0).has_value());
}

// ---- launch folder ----------------------------------------------------------------------------

TEST(LaunchTarget, HandedOutOnce) {
    // The stored target is returned once, as JSON with the backslash and the quotes escaped.
    // Without a target, the answer is null.
    AppState with("E:\\Photos \"1\"");
    CommandTable t(with);
    register_scan_commands(t);
    EXPECT_EQ(test::call(t, "take_launch_target"), host::Reply(R"("E:\\Photos \"1\"")"));
    EXPECT_EQ(test::call(t, "take_launch_target"), host::Reply("null"));

    AppState without;
    CommandTable u(without);
    register_scan_commands(u);
    EXPECT_EQ(test::call(u, "take_launch_target"), host::Reply("null"));
}

TEST_F(Commands, TheRunningScansChildrenSoFarAnswerWhileItRunsAndNullOtherwise) {
    tree.file("a/x", 5).file("a/b/y", 7).file("z", 11);
    EXPECT_EQ(test::call(table, "scan_partial"), host::Reply("null"));
    json seen, by_disk;
    // The hook runs after the build and before the store, so scan_partial reports the running
    // scan. Its totals are 23 bytes, 3 files and 2 folders, with a (12) before z (11), and the
    // allocated total is the same whichever measure is asked for.
    gate.after_scan = [&] {
        seen = json::parse(*test::call(table, "scan_partial"));
        by_disk = json::parse(*test::call(table, "scan_partial", R"({"by":"allocated"})"));
    };
    scan_ok(tree.root());
    EXPECT_EQ(seen["started"], true);
    EXPECT_EQ(seen["name"], tree.root());
    EXPECT_EQ(seen["size"], 23);
    EXPECT_EQ(seen["files"], 3);
    EXPECT_EQ(seen["dirs"], 2);
    ASSERT_EQ(seen["items"].size(), 2u);
    EXPECT_EQ(seen["items"][0], (json{{"name", "a"}, {"dir", true}, {"size", 12}, {"allocated", seen["items"][0]["allocated"]},
                                      {"files", 2}, {"dirs", 1}, {"scanning", false}, {"excluded", false}}));
    EXPECT_EQ(seen["items"][1]["name"], "z");
    EXPECT_EQ(seen["moreCount"], 0);
    EXPECT_EQ(by_disk["allocated"], seen["allocated"]);
    // Once the scan is stored, nothing runs.
    EXPECT_EQ(test::call(table, "scan_partial"), host::Reply("null"));
}

}  // namespace
}  // namespace qd::commands
