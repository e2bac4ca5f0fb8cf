// Browser mode under hostile clients: any local process or web page can reach the port, most of
// them without the token. Raw loopback sockets, so requests can be as broken as an attacker likes.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/http/http_host.h"
#include "support/test_assets.h"

namespace {

using namespace std::chrono_literals;
using qd::host::HttpHost;

class EchoDispatcher : public qd::host::Dispatcher {
public:
    bool dispatch(std::string_view command, std::string_view args, qd::host::ReplyFn reply) override {
        if (command != "echo") return false;
        reply(std::string(args));
        return true;
    }
};

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

Socket connect_to(int port) {
    Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    auto addr = loopback(port);
    if (s.fd() < 0 || ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Socket();
    return s;
}

// False once the peer refuses more (closed or reset).
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the peer sends until it closes, `enough` is in the text, or the time is up.
std::string receive(int fd, std::string_view enough = {}, std::chrono::milliseconds limit = 5s) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        if (!enough.empty() && text.find(enough) != std::string::npos) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The status code of the response at the start of `text`, or 0.
int status_of(std::string_view text) {
    if (!text.starts_with("HTTP/1.1 ") || text.size() < 12) return 0;
    return std::stoi(std::string(text.substr(9, 3)));
}

// True once the peer has closed (end of stream or reset) within the time limit.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

class HttpAbuseTest : public ::testing::Test {
protected:
    qd::test::TestAssets assets{{{"/index.html", "<!doctype html><title>t</title>"}}};
    std::unique_ptr<HttpHost> host;
    EchoDispatcher dispatcher;
    qd::host::Hooks hooks;
    std::future<qd::host::Status> running;

    void create(std::chrono::milliseconds request_timeout = 10s) {
        auto created = HttpHost::create({.port = 0, .assets = assets.store(), .request_timeout = request_timeout});
        ASSERT_TRUE(created) << created.error();
        host = std::move(*created);
    }
    void run() {
        running = std::async(std::launch::async, [this] { return host->run(dispatcher, hooks); });
    }
    void start(std::chrono::milliseconds request_timeout = 10s) {
        create(request_timeout);
        run();
    }
    void TearDown() override {
        if (host) {
            host->stop();
            ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
            EXPECT_TRUE(running.get());
        }
    }
    std::string host_line() { return "Host: 127.0.0.1:" + std::to_string(host->port()) + "\r\n"; }
    std::string bearer() { return "Authorization: Bearer " + host->token() + "\r\n"; }
    std::string call_request(std::string_view body) {
        return "POST /ipc/echo HTTP/1.1\r\n" + host_line() + bearer() +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               std::string(body);
    }
    // One command over a fresh connection, the way the page makes it; must answer promptly.
    void expect_call_answers(const std::string& what) {
        httplib::Client c("127.0.0.1", host->port());
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
        auto res = c.Post("/ipc/echo", {{"Authorization", "Bearer " + host->token()}}, R"({"ok":1})",
                          "application/json");
        ASSERT_TRUE(res) << what << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200) << what;
        EXPECT_EQ(res->body, R"({"ok":1})") << what;
    }
    // Room for a thousand client sockets and the server's side of them in this one process.
    static bool raise_descriptor_limit(rlim_t wanted) {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        if (limit.rlim_cur >= wanted) return true;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
        limit.rlim_cur = wanted;
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
};

TEST_F(HttpAbuseTest, OversizedHeadersAreRefusedWithoutHoldingMemory) {
    start();
    const std::string token_line = bearer();
    struct Case {
        std::string what;
        int fields;
        std::size_t value_size;
        bool with_token;
        int status;  // 0: 431, or closed before it could be read
    } cases[] = {
        {"a browser's worth", 20, 100, false, 200},
        {"many cookies", 60, 400, true, 200},
        {"too many small fields", 150, 1, false, 431},
        {"too many small fields, token", 150, 1, true, 431},
        {"one field too long", 1, 40 * 1024, false, 431},
        {"20,000 fields of 8 KB", 20000, 8 * 1024, false, 0},
        {"20,000 fields of 8 KB, token", 20000, 8 * 1024, true, 0},
    };
    const long before = resident_kib();
    for (int round = 0; round < 4; ++round) {
        for (const auto& c : cases) {
            Socket s = connect_to(host->port());
            ASSERT_GE(s.fd(), 0);
            // One line, sent again and again: the client side allocates nothing per field.
            const std::string line = "X-F: " + std::string(c.value_size, 'v') + "\r\n";
            std::string head = "GET / HTTP/1.1\r\n" + host_line() + (c.with_token ? token_line : "");
            bool sent = send_all(s.fd(), head);
            for (int i = 0; sent && i < c.fields; ++i) sent = send_all(s.fd(), line);
            if (sent) sent = send_all(s.fd(), "\r\n");
            const int status = status_of(receive(s.fd(), "\r\n\r\n"));
            if (c.status == 0) {
                EXPECT_TRUE(status == 431 || status == 0) << c.what << ": " << status;
                EXPECT_FALSE(sent) << c.what << ": the server read all of it";
            } else {
                EXPECT_EQ(status, c.status) << c.what;
            }
        }
    }
    // Four rounds send over a gigabyte of header; the server must not have kept any of it.
    EXPECT_LT(resident_kib() - before, 64 * 1024) << "KiB grown";
    expect_call_answers("after the header floods");
}

TEST_F(HttpAbuseTest, BodiesOverTheLimitAre413WhateverTheirEncoding) {
    start();
    // `body` cut into chunks of at most `piece` bytes.
    auto chunked = [](std::string_view body, std::size_t piece) {
        std::string out;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            auto part = body.substr(at, piece);
            char line[32];
            std::snprintf(line, sizeof line, "%zx\r\n", part.size());
            out += line;
            out += part;
            out += "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    // A JSON object of exactly `size` bytes.
    auto object_of = [](std::size_t size) { return R"({"p":")" + std::string(size - 8, 'a') + R"("})"; };
    const std::string te = "Transfer-Encoding: chunked\r\n";
    struct Case {
        std::string what, framing, body;
        int status;
    } cases[] = {
        {"chunked, small", te, chunked(R"({"a":1})", 3), 200},
        {"chunked, exactly 64 KiB", te, chunked(object_of(65536), 40000), 200},
        {"chunked, one byte over", te, chunked(object_of(65537), 40000), 413},
        {"chunked, many small chunks over", te, chunked(object_of(70000), 100), 413},
        {"chunked, one huge chunk claimed", te, "7fffffffffff\r\n", 413},
        {"chunked, 32 MiB", te, chunked(std::string(32 << 20, ' '), 65536), 413},
        {"length over", "Content-Length: 65537\r\n", object_of(65537), 413},
        {"length claimed huge", "Content-Length: 300000000000\r\n", "", 413},
    };
    const long before = resident_kib();
    for (const auto& c : cases) {
        Socket s = connect_to(host->port());
        ASSERT_GE(s.fd(), 0);
        // Sent from its own thread: the server may answer and stop reading before the end.
        std::string request = "POST /ipc/echo HTTP/1.1\r\n" + host_line() + bearer() + c.framing + "\r\n" + c.body;
        auto sender = std::async(std::launch::async, [fd = s.fd(), request] { send_all(fd, request); });
        const std::string answer = receive(s.fd(), "\r\n\r\n");
        EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer.substr(0, 80);
        if (c.status == 413) {
            EXPECT_NE(answer.find("Content-Security-Policy:"), std::string::npos) << c.what;
        }
        ::shutdown(s.fd(), SHUT_RDWR);
        sender.get();
    }
    EXPECT_LT(resident_kib() - before, 64 * 1024) << "KiB grown";
    // Without the token nothing is read at all, whatever the body claims.
    Socket s = connect_to(host->port());
    ASSERT_TRUE(send_all(s.fd(), "POST /ipc/echo HTTP/1.1\r\n" + host_line() +
                                     "Transfer-Encoding: chunked\r\n\r\n7fffffffffff\r\n"));
    EXPECT_EQ(status_of(receive(s.fd(), "\r\n\r\n")), 403);
}

// A body framed by a coding the server does not decode must not be read as it stands, nor the
// bytes after the header taken for a request of their own.
TEST_F(HttpAbuseTest, TransferCodingsOtherThanChunkedAre501AndEndTheConnection) {
    start();
    const std::string body = "7\r\n{\"a\":1}\r\n0\r\n\r\n";
    const std::string second = call_request(R"({"second":1})");
    struct Case {
        std::string what, framing;
        int status;
    } cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", 200},
        {"chunked in capitals", "Transfer-Encoding: Chunked\r\n", 200},
        {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
        {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
        {"chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n", 501},
        {"gzip alone", "Transfer-Encoding: gzip\r\n", 501},
        {"identity", "Transfer-Encoding: identity\r\n", 501},
    };
    for (const auto& c : cases) {
        Socket s = connect_to(host->port());
        ASSERT_GE(s.fd(), 0);
        const std::string request = "POST /ipc/echo HTTP/1.1\r\n" + host_line() + bearer() + c.framing + "\r\n" + body;
        ASSERT_TRUE(send_all(s.fd(), request + second)) << c.what;
        if (c.status == 200) {
            // Framed right, the next request on the connection is answered too.
            const std::string answers = receive(s.fd(), R"({"second":1})");
            EXPECT_EQ(status_of(answers), 200) << c.what << ": " << answers.substr(0, 80);
            EXPECT_NE(answers.find(R"({"a":1})"), std::string::npos) << c.what;
            EXPECT_NE(answers.find(R"({"second":1})"), std::string::npos) << c.what;
            continue;
        }
        const std::string answer = receive(s.fd());  // until the server closes
        EXPECT_EQ(status_of(answer), 501) << c.what << ": " << answer.substr(0, 80);
        EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << c.what << ": a second answer";
        EXPECT_EQ(answer.find("second"), std::string::npos) << c.what;
    }
    expect_call_answers("after the refused codings");
}

// Two fields of either leave open which one was meant; a check that reads the first and a
// proxy or client that believes the last must not disagree.
TEST_F(HttpAbuseTest, RepeatedHostOrOriginFieldsAre403) {
    start();
    const std::string own = "http://127.0.0.1:" + std::to_string(host->port());
    const std::string own_host = "127.0.0.1:" + std::to_string(host->port());
    struct Case {
        std::string what, fields;
        int status;
    } cases[] = {
        {"one own origin", "Origin: " + own + "\r\n", 200},
        {"own origin, then a foreign one", "Origin: " + own + "\r\nOrigin: http://evil.example\r\n", 403},
        {"foreign origin, then the own one", "Origin: http://evil.example\r\nOrigin: " + own + "\r\n", 403},
        {"the own origin twice", "Origin: " + own + "\r\nOrigin: " + own + "\r\n", 403},
        {"a second, foreign host", "Host: evil.example\r\n", 403},
        {"the own host twice", "Host: " + own_host + "\r\n", 403},
    };
    for (const auto& c : cases) {
        for (const std::string target : {"/ipc/echo", "/index.html"}) {
            Socket s = connect_to(host->port());
            ASSERT_GE(s.fd(), 0);
            const bool ipc = target == "/ipc/echo";
            const std::string request = (ipc ? "POST " : "GET ") + target + " HTTP/1.1\r\n" + host_line() + bearer() +
                                        c.fields + (ipc ? "Content-Length: 2\r\n\r\n{}" : "\r\n");
            ASSERT_TRUE(send_all(s.fd(), request));
            EXPECT_EQ(status_of(receive(s.fd(), "\r\n\r\n")), c.status) << c.what << " on " << target;
        }
    }
}

TEST_F(HttpAbuseTest, IdleAndSlowConnectionsDoNotStarveCalls) {
    if (!raise_descriptor_limit(4096)) GTEST_SKIP() << "needs 4096 descriptors";
    start();
    // More idle sockets than the server keeps open: the longest idle make room for newcomers.
    std::vector<Socket> idle;
    const std::string partial = "GET / HTTP/1.1\r\n" + host_line() + "X-Slow: ";
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(connect_to(host->port()));
        ASSERT_GE(idle.back().fd(), 0) << i;
        // Half say nothing, half start a request and never finish it.
        if (i % 2) send_all(idle.back().fd(), partial);
    }
    for (int i = 0; i < 5; ++i) expect_call_answers("call " + std::to_string(i) + " among 1000 idle sockets");
}

TEST_F(HttpAbuseTest, SlowHeadersAreDropped) {
    start(/*request_timeout=*/300ms);
    Socket slow = connect_to(host->port());
    Socket silent = connect_to(host->port());
    ASSERT_TRUE(send_all(slow.fd(), "GET / HTTP/1.1\r\n"));
    // A byte every 50 ms keeps a connection busy but does not buy it more time.
    std::thread dribble([&] {
        for (int i = 0; i < 40; ++i) {
            if (!send_all(slow.fd(), "X")) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_TRUE(closed_by_peer(slow.fd(), 3s));
    EXPECT_TRUE(closed_by_peer(silent.fd(), 3s));
    dribble.join();
    // A kept-alive connection gets a fresh allowance for its next request.
    Socket kept = connect_to(host->port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send_all(kept.fd(), call_request("{}")));
        EXPECT_EQ(status_of(receive(kept.fd(), "{}")), 200) << i;
        std::this_thread::sleep_for(200ms);
    }
}

TEST_F(HttpAbuseTest, EventStreamsAreCappedAndFreedAtOnce) {
    start();
    const std::string open_stream = "GET /events?token=" + host->token() + " HTTP/1.1\r\n" + host_line() + "\r\n";
    auto open = [&](std::vector<Socket>& into) {
        into.push_back(connect_to(host->port()));
        EXPECT_TRUE(send_all(into.back().fd(), open_stream));
        return status_of(receive(into.back().fd(), "\r\n\r\n"));
    };
    std::vector<Socket> streams;
    int accepted = 0, turned_away = 0;
    for (int i = 0; i < 200; ++i) {
        int status = open(streams);
        if (status == 200) {
            ++accepted;
        } else {
            EXPECT_EQ(status, 503) << i;
            ++turned_away;
            streams.pop_back();
        }
    }
    EXPECT_GE(accepted, 1);
    EXPECT_LE(accepted, 16);
    EXPECT_EQ(accepted + turned_away, 200);
    expect_call_answers("with every stream slot taken");
    // The open streams still carry events.
    ASSERT_TRUE(host->emit("open-path", R"("/x")"));
    for (auto& s : streams) EXPECT_NE(receive(s.fd(), "\"/x\"").find("event: open-path\ndata: \"/x\""), std::string::npos);

    // Closed streams give their slots back as soon as they close, not at the next keep-alive.
    for (int round = 0; round < 3; ++round) {
        streams.clear();
        for (int i = 0; i < accepted; ++i) {
            int status = 0;
            for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
                status = open(streams);
                if (status != 200) {
                    streams.pop_back();
                    std::this_thread::sleep_for(20ms);
                }
            }
            EXPECT_EQ(status, 200) << "round " << round << ", stream " << i;
        }
        expect_call_answers("after reopening the streams");
    }
}

TEST_F(HttpAbuseTest, ABurstOfConnectionsWaitsInTheBacklog) {
    if (!raise_descriptor_limit(4096)) GTEST_SKIP() << "needs 4096 descriptors";
    create();
    // Nothing accepts yet: every connection must still complete its handshake in the backlog
    // (as long as the system allows a backlog that long).
    int somaxconn = 4096;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    const int kBurst = std::min(200, somaxconn);
    std::vector<Socket> burst;
    for (int i = 0; i < kBurst; ++i) {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        auto addr = loopback(host->port());
        int rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << i;
        burst.push_back(std::move(s));
    }
    for (int i = 0; i < kBurst; ++i) {
        pollfd p{burst[i].fd(), POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1) << "connection " << i << " not established";
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(burst[i].fd(), SOL_SOCKET, SO_ERROR, &err, &len);
        ASSERT_EQ(err, 0) << i;
        int flags = 0;
        ::ioctl(burst[i].fd(), FIONBIO, &flags);
    }
    run();
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(send_all(burst[i].fd(), call_request("{\"i\":" + std::to_string(i) + "}")));
    for (int i = 0; i < kBurst; ++i) {
        const std::string body = "{\"i\":" + std::to_string(i) + "}";
        const std::string answer = receive(burst[i].fd(), body);
        EXPECT_EQ(status_of(answer), 200) << i;
        EXPECT_NE(answer.find(body), std::string::npos) << i;
    }
}

}  // namespace
