// The browser-mode contract, over real loopback connections.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "host/http/http_host.h"
#include "support/test_assets.h"

namespace {

using namespace std::chrono_literals;
using qd::host::HttpHost;
using qd::host::Reply;
using qd::host::ReplyFn;

// The page served for both "/" and "/index.html". Its script tag points at /assets/app.js, the
// second asset in the fixture, so the page's only fetch is an asset the host has.
const std::string kIndex = "<!doctype html><title>t</title><script type=module src=/assets/app.js></script>";
const std::string kScript = "console.log('page')";
// The explicit length of 16 keeps the bytes after the first zero byte, which the C-string
// constructor would drop. The asset test then checks that the body comes back byte for byte, zeros
// included, under image/png.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0binary", 16);

// Answers a few made-up commands the way the real table does: some at once, some later.
class TestDispatcher : public qd::host::Dispatcher {
public:
    qd::host::Host* host = nullptr;
    // Written on whichever thread calls dispatch and read by the test thread, hence atomic.
    // SetupAndCommandsRunOnTheHostsOwnWindowThread compares it with setup_thread.
    std::atomic<std::thread::id> dispatch_thread{};
    // Threads holding the replies of "slow" and "never" calls. They are pushed under `m` and all
    // joined by the destructor.
    std::vector<std::thread> workers;
    std::mutex m;

    // Members are destroyed in reverse order, so the fixture destroys this dispatcher before the
    // host. TearDown has already stopped the host by then, and the join waits out any "slow"
    // worker still sleeping.
    ~TestDispatcher() override {
        for (auto& t : workers) t.join();
    }

    // Counts "never" calls that reached dispatch, so a test can wait until the call is really
    // pending before it stops the host.
    std::atomic<int> never_calls{0};

    // Returning false means the command is unknown, which the host answers with 404. An error
    // passed as std::unexpected becomes a 400 whose body is that text as a JSON string.
    bool dispatch(std::string_view command, std::string_view args, ReplyFn reply) override {
        dispatch_thread = std::this_thread::get_id();
        if (command == "echo") {
            // Echo hands back the args text unchanged, so a test expects exactly the body it sent.
            reply(std::string(args));
        } else if (command == "busy") {
            reply(std::unexpected(std::string("BUSY")));
        } else if (command == "sentence") {
            // The error holds quotes, backslashes and a slash, so IpcStatusCodes can check that
            // the host escapes it into a valid JSON string.
            reply(std::unexpected(std::string("Say \"no\" to C:\\ and /tmp.")));
        } else if (command == "slow") {
            std::lock_guard lock(m);
            // The reply is moved into a worker and called 300 ms after dispatch has already
            // returned true, so the host must accept a reply from another thread, later.
            // CommandsRunConcurrently relies on this.
            workers.emplace_back([reply = std::move(reply), args = std::string(args)] {
                std::this_thread::sleep_for(300ms);
                reply(args);
            });
        } else if (command == "never") {
            // Keeps the call open until the host stops.
            std::lock_guard lock(m);
            // The worker drops the reply without calling it, so the call stays unanswered until
            // stop() answers it with 503.
            workers.emplace_back([reply = std::move(reply)] { (void)reply; });
            ++never_calls;
        } else {
            return false;
        }
        return true;
    }
};

// Every test but StopBeforeRunEndsRunAtOnce calls start(); TearDown stops whatever host was
// created.
class HttpHostTest : public ::testing::Test {
protected:
    qd::test::TestAssets assets{{{"/index.html", kIndex}, {"/assets/app.js", kScript}, {"/logo.png", kPng}}};
    std::unique_ptr<HttpHost> host;
    TestDispatcher dispatcher;
    qd::host::Hooks hooks;
    // Set by the on_setup hook, so it records the thread that run() uses for setup.
    std::atomic<std::thread::id> setup_thread{};
    // Holds the Status returned by run(); TearDown and some tests wait on it.
    std::future<qd::host::Status> running;

    // Port 0 lets the system pick a free port, read back through host->port(). keep_alive spaces
    // the keep-alive comments on event streams; the stream tests pass 300 ms so one arrives well
    // inside their 2 s wait.
    void start(std::chrono::milliseconds keep_alive = 15s) {
        auto created = HttpHost::create({.port = 0, .assets = assets.store(), .keep_alive = keep_alive});
        ASSERT_TRUE(created) << created.error();
        host = std::move(*created);
        dispatcher.host = host.get();
        hooks.on_setup = [this] { setup_thread = std::this_thread::get_id(); };
        // run() blocks until stop(), so it runs on its own thread. The hook is set before run()
        // starts so the setup call is not missed.
        running = std::async(std::launch::async, [this] { return host->run(dispatcher, hooks); });
    }
    // If start() failed its ASSERT, host stays null and there is nothing to stop. Otherwise run()
    // must end within 10 s of stop() and report success.
    void TearDown() override {
        if (host) {
            host->stop();
            ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
            EXPECT_TRUE(running.get());
        }
    }
    // Each request gets a fresh client. The 10 s read timeout outlasts the 300 ms "slow" command
    // and the wait in the stop tests.
    httplib::Client client() {
        httplib::Client c("127.0.0.1", host->port());
        c.set_read_timeout(10, 0);
        return c;
    }
    httplib::Headers auth() { return {{"Authorization", "Bearer " + host->token()}}; }
    // `command` is pasted into the path as given, so a case can append a query string, as
    // "echo?token=..." does.
    httplib::Result call(const std::string& command, const std::string& body,
                         httplib::Headers headers) {
        return client().Post(("/ipc/" + command).c_str(), headers, body, "application/json");
    }
};

// Thirty-two hex digits encode 128 bits. A second random_token() must differ from the host's
// token.
TEST_F(HttpHostTest, UrlCarriesPortAndA128BitTokenInTheFragment) {
    start();
    EXPECT_TRUE(std::regex_match(host->url(), std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=[0-9a-f]{32})")))
        << host->url();
    EXPECT_NE(host->url().find(":" + std::to_string(host->port()) + "/"), std::string::npos);
    auto other = qd::host::random_token();
    ASSERT_TRUE(other);
    EXPECT_NE(*other, host->token());
}

// A second host asked for the running host's port must fail, and its error text must name that
// port.
TEST_F(HttpHostTest, TakenPortIsAnError) {
    start();
    auto second = HttpHost::create({.port = static_cast<std::uint16_t>(host->port()), .assets = assets.store()});
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find(std::to_string(host->port())), std::string::npos) << second.error();
}

// A query string is ignored when the asset is looked up, while a ".." path is not resolved and
// gets 404. The policy header is checked on the 404 answers as well.
TEST_F(HttpHostTest, ServesDecompressedAssetsWithTheirTypesAndThePolicy) {
    start();
    struct Case {
        std::string path;
        int status;
        std::string type, body;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8", kIndex},
        {"/index.html", 200, "text/html; charset=utf-8", kIndex},
        {"/assets/app.js?v=1", 200, "text/javascript; charset=utf-8", kScript},
        {"/logo.png", 200, "image/png", kPng},
        {"/assets/other.js", 404, "", ""},
        {"/assets/../index.html", 404, "", ""},
    };
    const std::string port = std::to_string(host->port());
    for (const auto& c : cases) {
        auto res = client().Get(c.path.c_str());
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        const std::string csp = res->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << c.path;
        EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
        EXPECT_NE(csp.find("img-src 'self' data:"), std::string::npos);
        // connect-src names only the IPC prefix and the event stream on this host's own port.
        EXPECT_NE(csp.find("connect-src http://127.0.0.1:" + port + "/ipc/ http://127.0.0.1:" + port + "/events"),
                  std::string::npos) << csp;
        if (c.status == 200) {
            EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
            EXPECT_EQ(res->body, c.body) << c.path;
        }
    }
}

// The Host header must name this port. Any letter case of localhost passes. A missing port, a
// wrong port, or a name that merely starts with "localhost" is refused. The page and the IPC route
// must agree, and a 403 still carries the policy header.
TEST_F(HttpHostTest, ForeignHostHeaderIsRefusedEverywhere) {
    start();
    const std::string port = std::to_string(host->port());
    struct Case {
        std::string host_header;
        int status;
    } cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"LOCALHOST:" + port, 200},
        {"evil.example:" + port, 403},
        {"127.0.0.1", 403},
        {"127.0.0.1:1", 403},
        {"localhost.evil.example:" + port, 403},
    };
    for (const auto& c : cases) {
        auto page = client().Get("/", {{"Host", c.host_header}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, c.status) << c.host_header;
        EXPECT_FALSE(page->get_header_value("Content-Security-Policy").empty());
        httplib::Headers h = auth();
        h.emplace("Host", c.host_header);
        auto ipc = call("echo", "{}", h);
        ASSERT_TRUE(ipc);
        EXPECT_EQ(ipc->status, c.status) << c.host_header;
    }
}

TEST_F(HttpHostTest, IpcNeedsTheTokenAndNoForeignOrigin) {
    start();
    const std::string port = std::to_string(host->port());
    const std::string t = host->token();
    struct Case {
        std::string what, target;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"bearer", "echo", {{"Authorization", "Bearer " + t}}, 200},
        {"no token", "echo", {}, 403},
        {"wrong token", "echo", {{"Authorization", "Bearer " + std::string(32, '0')}}, 403},
        {"token prefix", "echo", {{"Authorization", "Bearer " + t.substr(0, 31)}}, 403},
        {"not bearer", "echo", {{"Authorization", "Basic " + t}}, 403},
        {"query token", "echo?token=" + t, {}, 403},
        {"own origin", "echo", {{"Authorization", "Bearer " + t}, {"Origin", "http://127.0.0.1:" + port}}, 200},
        {"localhost origin", "echo", {{"Authorization", "Bearer " + t}, {"Origin", "http://localhost:" + port}}, 200},
        {"foreign origin", "echo", {{"Authorization", "Bearer " + t}, {"Origin", "http://evil.example"}}, 403},
        {"null origin", "echo", {{"Authorization", "Bearer " + t}, {"Origin", "null"}}, 403},
        {"other port", "echo", {{"Authorization", "Bearer " + t}, {"Origin", "http://127.0.0.1:1"}}, 403},
    };
    for (const auto& c : cases) {
        auto res = call(c.target, R"({"a":1})", c.headers);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(res->body, R"({"a":1})") << c.what;
        }
    }
}

// The body limit is 64 KiB. The "just under" body is 6 + 65528 + 2 = 65536 bytes and is accepted;
// the "over" body is 65544 bytes and gets 413.
TEST_F(HttpHostTest, IpcStatusCodes) {
    start();
    struct Case {
        std::string what, command, body;
        int status;
        std::string answer;
    } cases[] = {
        {"answer", "echo", R"({"path":"/x"})", 200, R"({"path":"/x"})"},
        {"empty object", "echo", "{}", 200, "{}"},
        {"error code", "busy", "{}", 400, R"("BUSY")"},
        {"error sentence", "sentence", "{}", 400, R"("Say \"no\" to C:\\ and /tmp.")"},
        {"unknown command", "nope", "{}", 404, ""},
        {"array body", "echo", "[1,2]", 400, ""},
        {"string body", "echo", R"("x")", 400, ""},
        {"not json", "echo", "{oops", 400, ""},
        {"empty body", "echo", "", 400, ""},
        {"just under the limit", "echo", R"({"p":")" + std::string(64 * 1024 - 8, 'a') + R"("})", 200, ""},
        {"over the limit", "echo", R"({"p":")" + std::string(64 * 1024, 'a') + R"("})", 413, ""},
    };
    for (const auto& c : cases) {
        auto res = call(c.command, c.body, auth());
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        if (!c.answer.empty()) {
            EXPECT_EQ(res->body, c.answer) << c.what;
        }
        // Bodies that are not a JSON object still answer 400 with a JSON string, checked by its
        // opening quote.
        if (c.status == 400 && c.answer.empty()) {
            EXPECT_EQ(res->body.front(), '"') << c.what << ": the error is a JSON string";
        }
        EXPECT_FALSE(res->get_header_value("Content-Security-Policy").empty()) << c.what;
    }
    // The IPC route answers only POST, so a GET to the same path is 404.
    EXPECT_EQ(client().Get("/ipc/echo", auth())->status, 404);
}

// The echo call returns only after dispatch ran, so both thread ids are set when they are
// compared. Setup and commands share one thread, and it is not the test's.
TEST_F(HttpHostTest, SetupAndCommandsRunOnTheHostsOwnWindowThread) {
    start();
    ASSERT_TRUE(call("echo", "{}", auth()));
    EXPECT_NE(setup_thread.load(), std::thread::id{});
    EXPECT_EQ(dispatcher.dispatch_thread.load(), setup_thread.load());
    EXPECT_NE(setup_thread.load(), std::this_thread::get_id());
    // Browser mode is no window shell: it has no window to look up.
    EXPECT_EQ(dynamic_cast<qd::host::DesktopWindows*>(host.get()), nullptr);
}

// Each call sits in its own async task and sends its index, so each answer can be matched to its
// call.
TEST_F(HttpHostTest, CommandsRunConcurrently) {
    start();
    constexpr int kCalls = 8;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<httplib::Result>> calls;
    for (int i = 0; i < kCalls; ++i)
        calls.push_back(std::async(std::launch::async, [this, i] {
            return call("slow", "{\"i\":" + std::to_string(i) + "}", auth());
        }));
    for (int i = 0; i < kCalls; ++i) {
        auto res = calls[i].get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "{\"i\":" + std::to_string(i) + "}");
    }
    // Eight 300 ms commands one after another would take 2.4 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

// The 200 ms sleep lets the "never" call reach the dispatcher first. stop() must then answer it
// with 503 rather than leave the client waiting.
TEST_F(HttpHostTest, StoppingAnswersWaitingCallsAndEnds) {
    start();
    auto pending = std::async(std::launch::async, [this] { return call("never", "{}", auth()); });
    std::this_thread::sleep_for(200ms);
    host->stop();
    auto res = pending.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
}

// Reads an event stream on its own thread until `enough` holds or the time is up.
class StreamReader {
public:
    // The thread captures the arguments by copy. The response handler records status and
    // Content-Type; the content receiver appends each chunk, and each step wakes the waiters
    // through cv_.
    StreamReader(int port, std::string target, httplib::Headers headers) {
        thread_ = std::thread([=, this] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(20, 0);
            auto res = c.Get(target.c_str(), headers,
                             [&](const httplib::Response& r) {
                                 std::lock_guard lock(m_);
                                 status_ = r.status;
                                 type_ = r.get_header_value("Content-Type");
                                 cv_.notify_all();
                                 return true;
                             },
                             [&](const char* data, size_t n) {
                                 std::lock_guard lock(m_);
                                 text_.append(data, n);
                                 cv_.notify_all();
                                 // Returning false makes httplib cancel the read. Since quit_ is
                                 // seen only when a chunk arrives, the destructor's join waits for
                                 // the next keep-alive or the stream's end.
                                 return !quit_;
                             });
            std::lock_guard lock(m_);
            ended_ = true;
            // Covers the case where the response handler never ran. status_ stays 0 when the
            // request failed outright.
            if (res && status_ == 0) status_ = res->status;
            cv_.notify_all();
        });
    }
    ~StreamReader() {
        {
            std::lock_guard lock(m_);
            quit_ = true;
        }
        thread_.join();
    }
    // The wait also ends when the stream ends, so a closed stream does not use up the whole limit.
    // It is still false unless the text is there.
    bool wait_for_text(std::string_view needle, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos || ended_; }) &&
               text_.find(needle) != std::string::npos;
    }
    // Returns 0 if no status arrived within 5 s and the stream has not ended.
    int status() {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 5s, [&] { return status_ != 0 || ended_; });
        return status_;
    }
    std::string text() {
        std::lock_guard lock(m_);
        return text_;
    }
    std::string type() {
        std::lock_guard lock(m_);
        return type_;
    }
    bool wait_for_end(std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return ended_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::string text_, type_;
    int status_ = 0;
    bool ended_ = false, quit_ = false;
    std::thread thread_;
};

// Unlike IPC, event streams also accept the token as a query parameter. A wrong or missing token,
// or a foreign Origin, is still 403. An accepted stream opens with the ": connected" comment.
TEST_F(HttpHostTest, EventStreamsNeedTheTokenInHeaderOrQuery) {
    start(/*keep_alive=*/300ms);
    const std::string t = host->token();
    const std::string port = std::to_string(host->port());
    struct Case {
        std::string what, target;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"header", "/events", {{"Authorization", "Bearer " + t}}, 200},
        {"query", "/events?token=" + t, {}, 200},
        {"none", "/events", {}, 403},
        {"wrong query", "/events?token=" + std::string(32, 'f'), {}, 403},
        {"foreign origin", "/events?token=" + t, {{"Origin", "http://evil.example"}}, 403},
        {"own origin", "/events?token=" + t, {{"Origin", "http://localhost:" + port}}, 200},
    };
    for (const auto& c : cases) {
        StreamReader r(host->port(), c.target, c.headers);
        EXPECT_EQ(r.status(), c.status) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(r.type(), "text/event-stream") << c.what;
            EXPECT_TRUE(r.wait_for_text(": connected\n\n")) << c.what;
        }
    }
}

// Two streams, one authorised by query and one by header, must each get both events in emit order,
// with the data text verbatim, and then a keep-alive comment.
TEST_F(HttpHostTest, EveryStreamReceivesEveryEventAndKeepAlives) {
    start(/*keep_alive=*/300ms);
    StreamReader a(host->port(), "/events?token=" + host->token(), {});
    StreamReader b(host->port(), "/events", auth());
    ASSERT_TRUE(a.wait_for_text(": connected"));
    ASSERT_TRUE(b.wait_for_text(": connected"));
    ASSERT_TRUE(host->emit("scan-progress", R"({"files":1,"dirs":2,"bytes":3,"current":"/a"})"));
    ASSERT_TRUE(host->emit("open-path", R"("/home/x")"));
    const std::string expected =
        "event: scan-progress\ndata: {\"files\":1,\"dirs\":2,\"bytes\":3,\"current\":\"/a\"}\n\n"
        "event: open-path\ndata: \"/home/x\"\n\n";
    for (auto* r : {&a, &b}) {
        ASSERT_TRUE(r->wait_for_text(expected)) << r->text();
        EXPECT_TRUE(r->wait_for_text(": keep-alive\n\n", 2s)) << r->text();
    }
}

// Two concurrent stop() calls must together answer the pending call with 503, end the open stream
// and let run() return.
TEST_F(HttpHostTest, StopIsIdempotentFromAnyThreadWhileACallWaits) {
    start(/*keep_alive=*/300ms);
    StreamReader stream(host->port(), "/events", auth());
    ASSERT_TRUE(stream.wait_for_text(": connected"));
    auto pending = std::async(std::launch::async, [this] { return call("never", "{}", auth()); });
    // Polls for up to 5 s until the "never" call is in the dispatcher; only then are the stops a
    // test of a waiting call.
    for (int i = 0; i < 500 && dispatcher.never_calls == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dispatcher.never_calls, 1);

    // Two threads stop at once, while the call waits and the stream is open.
    std::thread a([this] { host->stop(); });
    std::thread b([this] { host->stop(); });
    a.join();
    b.join();
    auto res = pending.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_TRUE(stream.wait_for_end()) << "the stream ends with the host";
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    // Once `run` returned, stopping again is harmless (TearDown and the destructor stop again).
    host->stop();
    // Once run() has ended, emit reports failure instead of queueing the event.
    EXPECT_FALSE(host->emit("scan-progress", "{}"));
}

// start_timer returns a nonzero id while the host runs. A callback returning false ends its timer,
// and stop_timer from another thread allows at most one tick already under way.
TEST_F(HttpHostTest, TimersTickOnTheEventLoopUntilEndedAndDoNotHoldTheStopUp) {
    start();
    std::mutex m;
    std::set<std::thread::id> threads;
    const auto note = [&] {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
    };
    const auto wait_until = [](const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
        return done();
    };
    std::atomic<int> own{0}, outside{0}, left{0};
    EXPECT_NE(host->start_timer(5ms, [&] {
        note();
        return ++own < 3;  // ends itself on its third tick
    }), 0u);
    const auto stopped = host->start_timer(5ms, [&] {
        note();
        ++outside;
        return true;
    });
    ASSERT_TRUE(wait_until([&] { return outside >= 2; }));
    host->stop_timer(stopped);
    const int at_stop = outside;
    ASSERT_TRUE(wait_until([&] { return own == 3; }));
    // Sixty ms is twelve more 5 ms periods in which a timer that had not ended would tick again.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(own, 3);
    EXPECT_LE(outside, at_stop + 1);
    host->stop_timer(stopped);  // again: harmless

    // One still running when the host stops: run() ends all the same.
    host->start_timer(5ms, [&] {
        note();
        ++left;
        return true;
    });
    ASSERT_TRUE(wait_until([&] { return left >= 1; }));
    {
        std::lock_guard lock(m);
        ASSERT_EQ(threads.size(), 1u);  // the event loop's thread
        EXPECT_NE(*threads.begin(), std::this_thread::get_id());
        // All ticks come on a single thread, distinct from both the test thread and the thread
        // that ran setup and commands.
        EXPECT_NE(*threads.begin(), setup_thread.load());
    }
    host->stop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    // After run() has returned, start_timer refuses with id 0.
    EXPECT_EQ(host->start_timer(5ms, [] { return true; }), 0u);
}

// stop() called before run(), even twice, must make the later run() return at once with success
// rather than wait forever.
TEST_F(HttpHostTest, StopBeforeRunEndsRunAtOnce) {
    auto created = HttpHost::create({.port = 0, .assets = assets.store()});
    ASSERT_TRUE(created) << created.error();
    (*created)->stop();
    (*created)->stop();
    auto ran = std::async(std::launch::async, [&] { return (*created)->run(dispatcher, hooks); });
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ran.get());
}

}  // namespace
