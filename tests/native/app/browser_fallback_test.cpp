// Browser mode standing in for the desktop window: the page's address goes to the opener (a
// stand-in here: no browser is started), the real server serves it, and the program ends once
// the page has been gone for a while.

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <variant>
#include <vector>
#include <regex>
#include <sstream>

#include "commands/json_writer.h"
#include "app/browser_fallback.h"
#include "platform/instance_lock.h"
#include "support/env_guard.h"
#include "support/temp_tree.h"

namespace {

using namespace std::chrono_literals;
using qd::app::detail::FallbackTimes;
using qd::app::detail::run_in_browser;

// Each test reads its log from a fresh state folder. `address` receives the URL the opener is
// given. A promise can be set only once, so each test calls `start` at most once.
class BrowserFallback : public ::testing::Test {
protected:
    qd::test::TempTree state_home;
    qd::test::EnvGuard env;
    std::promise<std::string> address;
    // The log's folder on either system.
    void SetUp() override { env.set("XDG_STATE_HOME", state_home.root()).set("LOCALAPPDATA", state_home.root()); }

    // Runs `run_in_browser` on its own thread with the given timings. The opener only records the
    // URL and reports success. The future yields the exit code.
    std::future<int> start(FallbackTimes times) {
        return std::async(std::launch::async, [this, times] {
            qd::app::RunOptions options;
            options.args = {"/usr/bin/quendrile"};
            return run_in_browser(options, nullptr,
                                  [this](const std::string& url) -> qd::host::Status {
                                      address.set_value(url);
                                      return {};
                                  },
                                  times);
        });
    }
    std::string log() {
        std::ifstream in(state_home.path("Quendrile/quendrile.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The page has 1 s to first appear. Once it has gone, the program ends after 400 ms, checked every
// 50 ms.
TEST_F(BrowserFallback, OpensTheTokenizedAddressAndEndsOnceThePageIsGone) {
    auto finished = start({.first_visit = 1s, .gone_after = 400ms, .tick = 50ms});
    auto url_future = address.get_future();
    ASSERT_EQ(url_future.wait_for(10s), std::future_status::ready);
    const std::string url = url_future.get();
    std::smatch m;
    // The address must be loopback, carry the port, and carry a 32-character lowercase hex token
    // in the fragment.
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32}))"))) << url;
    const int port = std::stoi(m[1]);
    const std::string token = m[2];

    httplib::Client client("127.0.0.1", port);
    // The page itself is served without the token and with a policy header limiting sources to its
    // own origin.
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);

    // The page's event stream, held past the first-visit time: the program must keep running.
    httplib::Client stream_client("127.0.0.1", port);
    stream_client.set_read_timeout(5s);
    const auto opened = std::chrono::steady_clock::now();
    // The callback keeps the stream open for 1.5 s, past the 1 s first-visit time, then returns
    // false to close it. Get blocks until then, so the program must still be running here.
    auto stream = stream_client.Get("/events?token=" + token, [&](const char*, size_t) {
        return std::chrono::steady_clock::now() - opened < 1500ms;
    });
    EXPECT_EQ(finished.wait_for(0ms), std::future_status::timeout) << "ended while the page was shown";
    // With the stream gone, the 400 ms gone time starts. The program must end with 0 and log that
    // the page was closed.
    stream_client.stop();

    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "still running after the page was gone";
    EXPECT_EQ(finished.get(), 0);
    EXPECT_NE(log().find("the page was closed; ending"), std::string::npos) << log();
}

// No page connects, so the 300 ms first-visit time runs out long before the 10 s gone time
// matters. The exit is 0, with its own log line.
TEST_F(BrowserFallback, EndsWhenNoPageEverCame) {
    auto finished = start({.first_visit = 300ms, .gone_after = 10s, .tick = 50ms});
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(finished.get(), 0);
    EXPECT_NE(log().find("no page was opened; ending"), std::string::npos) << log();
}

// Called directly on the test thread: a failing opener makes `run_in_browser` return 1 at once and
// log a fatal line with the opener's message.
TEST_F(BrowserFallback, AnOpenerThatFailsEndsTheProgramWithAFatalLine) {
    qd::app::RunOptions options;
    options.args = {"/usr/bin/quendrile"};
    const int rc = run_in_browser(options, nullptr, [](const std::string&) -> qd::host::Status {
        return std::unexpected(std::string("no browser is set up"));
    });
    EXPECT_EQ(rc, 1);
    EXPECT_NE(log().find("FATAL: the browser could not be opened: no browser is set up"), std::string::npos) << log();
}

// Started from the desktop without its window: the page says why, and a later start (a folder
// from Explorer's menu) opens the page once more, on that folder.
TEST_F(BrowserFallback, SaysWhyAndASecondStartOpensThePageAgainOnItsFolder) {
    // The steady clock's count makes the id unique per run, so this claim does not meet one left
    // by another test.
    const std::string app_id =
        "com.morvalent.quendrile.fallback-test." + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const qd::platform::LaunchRequest first{{"/usr/bin/quendrile"}, state_home.root()};
    // This process becomes the first instance. Its listener is handed to `run_in_browser` below,
    // which is how the later claim reaches the running program.
    auto claimed = qd::platform::claim_instance(app_id, first, 5s);
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    auto* holder = std::get_if<qd::platform::FirstInstance>(&*claimed);
    ASSERT_NE(holder, nullptr);

    std::mutex m;
    std::condition_variable opened;
    std::vector<std::string> urls;
    // Waits up to 10 s, under `m`, until at least `n` addresses have been opened; returns false on
    // timeout.
    const auto wait_for_urls = [&](std::size_t n) {
        std::unique_lock lock(m);
        return opened.wait_for(lock, 10s, [&] { return urls.size() >= n; });
    };
    // The notice is set before the run and cleared at the end, so other tests see none. `app_info`
    // must carry it as its last field, `notice`.
    qd::app::detail::set_startup_notice("Quendrile runs in your browser because of a test.");
    auto finished = std::async(std::launch::async, [&] {
        qd::app::RunOptions options;
        options.args = first.args;
        return run_in_browser(options, std::move(holder->listener),
                              [&](const std::string& url) -> qd::host::Status {
                                  std::lock_guard lock(m);
                                  urls.push_back(url);
                                  opened.notify_all();
                                  return {};
                              },
                              {.first_visit = 3s, .gone_after = 1s, .tick = 50ms});
    });
    ASSERT_TRUE(wait_for_urls(1));
    std::smatch match;
    const std::string url = urls[0];
    ASSERT_TRUE(std::regex_match(url, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32}))"))) << url;
    httplib::Client client("127.0.0.1", std::stoi(match[1]));
    const httplib::Headers auth{{"Authorization", "Bearer " + match[2].str()}};
    const auto call = [&](const std::string& command) {
        auto r = client.Post("/ipc/" + command, auth, "{}", "application/json");
        return r ? r->body : std::string("no answer");
    };
    EXPECT_NE(call("app_info").find(R"(,"notice":"Quendrile runs in your browser because of a test."})"), std::string::npos)
        << call("app_info");

    const std::string folder = state_home.root();
    // A second claim with a folder argument is handed over to the running program. That program
    // opens the same address again and keeps the folder for `take_launch_target`, which returns it
    // as a JSON string.
    auto second = qd::platform::claim_instance(app_id, {{"/usr/bin/quendrile", folder}, folder}, 10s);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(std::holds_alternative<qd::platform::HandedOver>(*second));
    ASSERT_TRUE(wait_for_urls(2)) << "the page was not opened again";
    EXPECT_EQ(urls[1], url);
    EXPECT_EQ(call("take_launch_target"), qd::commands::json_string(folder));
    EXPECT_NE(log().find("second launch, folder: " + folder), std::string::npos) << log();

    // No event stream was ever opened, so the program ends by its own timings and returns 0.
    ASSERT_EQ(finished.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(finished.get(), 0);
    qd::app::detail::set_startup_notice({});
}

}  // namespace
