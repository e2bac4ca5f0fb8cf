// The desktop web view's message protocol on Windows: calls from the page through the real
// command table, answers and events back, and what is refused.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "commands/scan_commands.h"
#include "commands/state.h"
#include "commands/table.h"
#include "host/webview2/bridge.h"
#include "app/app.h"
#include "support/fake_host.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace wv = qd::host::webview2;

// The origin that counts as the app's own page, and the default source that route() gives every
// message; the refusal cases below differ from it only in scheme, host suffix or scheme name.
constexpr std::string_view kPage = "https://quendrile.invalid/index.html";

// Collects what the bridge posts back to the page, from whichever thread.
class Outbox {
public:
    // The returned callback captures this, so the Outbox must outlive every thread that may still
    // post; each posted text is parsed as JSON, so a post that is not JSON throws in the posting
    // thread.
    std::function<void(std::string)> post() {
        return [this](std::string message) {
            std::lock_guard lock(m_);
            messages_.push_back(json::parse(message));
            changed_.notify_all();
        };
    }
    // Waits at most 30 seconds for n messages, then returns a copy of whatever has arrived, so
    // callers check the size themselves; wait_for(0) returns at once with what has arrived so far.
    std::vector<json> wait_for(std::size_t n) {
        std::unique_lock lock(m_);
        changed_.wait_for(lock, 30s, [&] { return messages_.size() >= n; });
        return messages_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<json> messages_;
};

class Bridge : public ::testing::Test {
protected:
    // The launch target "/data" is what take_launch_target hands out the first time; later calls
    // get null.
    qd::commands::AppState state{std::optional<std::string>("/data")};
    qd::commands::CommandTable table{state};
    qd::test::FakeHost host;
    Outbox out;

    void SetUp() override {
        qd::commands::register_scan_commands(table);
        qd::app::register_app_commands(table);
        table.bind_host(host);
    }
    // Runs before the members are destroyed; out is declared last and so is destroyed first.
    void TearDown() override { table.shutdown(); }
    // A returned string is a warning that the message was dropped; nullopt means it was taken as a
    // call, with its answer arriving later through out.
    std::optional<std::string> route(std::string_view message, std::string_view source = kPage) {
        return wv::route_message(table, source, message, out.post());
    }
};

TEST_F(Bridge, CallsAreAnsweredWithTheirIdDirectlyAndFromWorkers) {
    // No warning for any of these four: each is a call with a usable id, answered through the
    // outbox.
    EXPECT_FALSE(route(R"({"id":7,"command":"take_launch_target","args":{}})"));
    EXPECT_FALSE(route(R"({"id":8,"command":"app_info"})"));
    // A worker command with a generation no scan has: answered later, from the runtime.
    EXPECT_FALSE(route(R"({"id":9,"command":"children","args":{"generation":41,"id":0}})"));
    // "args":null is accepted like absent args; this second take gets null because id 7 already
    // took "/data".
    EXPECT_FALSE(route(R"({"id":10,"command":"take_launch_target","args":null})"));

    // Direct answers and the worker answer for id 9 may arrive in any order, so they are compared
    // by id rather than by position.
    auto got = out.wait_for(4);
    ASSERT_EQ(got.size(), 4u);
    std::map<std::uint64_t, json> by_id;
    for (const json& m : got) by_id[m.at("id").get<std::uint64_t>()] = m;
    EXPECT_EQ(by_id[7], json::parse(R"({"id":7,"result":"/data"})"));
    EXPECT_EQ(by_id[8]["result"]["name"], "Quendrile");
    EXPECT_EQ(by_id[8]["result"]["version"], "0.2.0");
    EXPECT_TRUE(by_id[9].contains("error")) << by_id[9];
    EXPECT_FALSE(by_id[9].contains("result"));
    // The launch folder is handed out once, whatever the transport.
    EXPECT_EQ(by_id[10], json::parse(R"({"id":10,"result":null})"));
}

TEST_F(Bridge, FaultyCallsWithAnIdAreAnsweredWithAnError) {
    struct Case {
        std::string_view message;
        std::uint64_t id;
        std::string error;
    } cases[] = {
        {R"({"id":1,"command":"no_such_command","args":{}})", 1, "Unknown command: no_such_command"},
        {R"({"id":2,"args":{}})", 2, "The call names no command."},
        {R"({"id":3,"command":""})", 3, "The call names no command."},
        {R"({"id":4,"command":7})", 4, "The call names no command."},
        {R"({"id":5,"command":"start_scan","args":["C:\\"]})", 5, "The arguments of start_scan are not an object."},
        {R"({"id":9007199254740992,"command":"x","args":"a"})", 9007199254740992, "The arguments of x are not an object."},
    };
    // All these answers come straight back without a worker, so below they are compared in the
    // order the calls were sent.
    for (const auto& c : cases) EXPECT_FALSE(route(c.message)) << c.message;
    auto got = out.wait_for(std::size(cases));
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(got[i], (json{{"id", cases[i].id}, {"error", cases[i].error}})) << cases[i].message;
}

// Without a whole, non-negative id no larger than 2^53 there is nothing to address an answer to,
// so the bridge only returns a warning; 2^53 itself is answered in the previous test.
TEST_F(Bridge, MessagesThatCannotBeAnsweredOrComeFromElsewhereAreOnlyReported) {
    struct Case {
        std::string_view source, message;
    } cases[] = {
        {kPage, "not json"},
        {kPage, R"(["app_info"])"},
        {kPage, R"("app_info")"},
        {kPage, R"({"command":"app_info"})"},
        {kPage, R"({"id":-1,"command":"app_info"})"},
        {kPage, R"({"id":1.5,"command":"app_info"})"},
        {kPage, R"({"id":"1","command":"app_info"})"},
        {kPage, R"({"id":9007199254740993,"command":"app_info"})"},
        // A frame or page of another origin never reaches the commands.
        {"https://example.com/index.html", R"({"id":1,"command":"take_launch_target"})"},
        {"https://quendrile.invalid.example.com/", R"({"id":1,"command":"take_launch_target"})"},
        {"http://quendrile.invalid/index.html", R"({"id":1,"command":"take_launch_target"})"},
        {"about:blank", R"({"id":1,"command":"take_launch_target"})"},
    };
    for (const auto& c : cases) {
        auto warning = route(c.message, c.source);
        ASSERT_TRUE(warning) << c.source << " " << c.message;
        EXPECT_NE(warning->find("ignored a web message"), std::string::npos) << *warning;
    }
    // Checks only what has arrived by this moment; none of these messages was taken as a call.
    EXPECT_TRUE(out.wait_for(0).empty());
    // The launch folder is still there: none of the refused calls ran.
    EXPECT_EQ(qd::test::call(table, "take_launch_target"), qd::host::Reply(R"("/data")"));
}

TEST(BridgeMessages, AnswersAndEventsAreAlwaysValidJson) {
    EXPECT_EQ(json::parse(wv::reply_message(3, "children", qd::host::Reply(R"({"a":[1,2]})"))),
              json::parse(R"({"id":3,"result":{"a":[1,2]}})"));
    // Quotes, control characters and invalid UTF-8 in an error text.
    const auto error = json::parse(wv::reply_message(4, "rename_node", std::unexpected(std::string("a \"b\"\n\xff"))));
    // The invalid byte 0xff comes out as U+FFFD (EF BF BD), so the answer stays valid UTF-8 JSON.
    EXPECT_EQ(error["error"], "a \"b\"\n\xef\xbf\xbd");
    // An answer that is not JSON text fails its call instead of the whole channel.
    EXPECT_EQ(json::parse(wv::reply_message(5, "children", qd::host::Reply("{\"a\":"))),
              json::parse(R"({"id":5,"error":"The answer to children could not be read."})"));

    auto event = wv::event_message("open-path", R"("C:\\Photos")");
    ASSERT_TRUE(event);
    EXPECT_EQ(json::parse(*event), json::parse(R"({"event":"open-path","payload":"C:\\Photos"})"));
    // A payload that is not JSON yields no event at all, rather than a broken message.
    EXPECT_FALSE(wv::event_message("scan-progress", "{oops"));
}

// Matching is exact and case-sensitive: the scheme and host must be followed by a slash, so an
// explicit port, userinfo, a longer host or a bare origin without a path all give nothing; query
// and fragment stay in the path.
TEST(BridgeMessages, OnlyThePageOriginMapsToAssets) {
    struct Case {
        std::string_view uri;
        std::optional<std::string> path;
    } cases[] = {
        {"https://quendrile.invalid/index.html", "/index.html"},
        {"https://quendrile.invalid/", "/"},
        {"https://quendrile.invalid/assets/index-x.js?v=1#f", "/assets/index-x.js?v=1#f"},
        {"https://quendrile.invalid", std::nullopt},
        {"https://quendrile.invalid:443/index.html", std::nullopt},
        {"https://quendrile.invalid.evil.test/index.html", std::nullopt},
        {"https://quendrile.invalid@evil.test/index.html", std::nullopt},
        {"http://quendrile.invalid/index.html", std::nullopt},
        {"HTTPS://QUENDRILE.INVALID/index.html", std::nullopt},
        {"file:///C:/index.html", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(wv::page_asset_path(c.uri), c.path) << c.uri;
}

// Each header is joined to the next with CRLF, with none after the last; the policy text is copied
// as given.
TEST(BridgeMessages, AssetResponsesCarryTheContentPolicy) {
    EXPECT_EQ(wv::response_headers("text/html; charset=utf-8", "default-src 'self'; connect-src 'none'"),
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Security-Policy: default-src 'self'; connect-src 'none'\r\n"
              "X-Content-Type-Options: nosniff\r\nCache-Control: no-store");
}

}  // namespace
