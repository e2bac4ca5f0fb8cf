// The single-instance socket on Linux: hand-over between real processes' sockets, and the user
// checks at both ends.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/instance_lock.h"
#include "support/collected_requests.h"
#include "platform/linux/instance_socket.h"

namespace {

using namespace std::chrono_literals;
using namespace qd::platform;
using linux_impl::claim_instance_name;
using linux_impl::instance_socket_name;

// Adding the process id keeps names from clashing between test processes running at the same time.
std::string unique_name(std::string_view what) {
    return "com.morvalent.quendrile.test." + std::string(what) + "." + std::to_string(getpid());
}

using qd::test::Collected;

int connect_raw(const std::string& name) {
    // The address is in the Linux abstract namespace: sun_path starts with the zero byte left by
    // addr{}, and the name follows with no terminator. The length counts only that zero byte and
    // the name. The function returns -1 if the connection is refused.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(InstanceLock, SecondClaimHandsItsCommandLineToTheFirst) {
    const std::string name = unique_name("handover");
    // The first claim, with an empty request and a 1 s wait, becomes FirstInstance and holds the
    // listening socket.
    auto first = claim_instance_name(name, {}, 1s);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(*first));
    Collected heard(std::move(std::get<FirstInstance>(*first).listener));

    const LaunchRequest mine{{"/usr/bin/quendrile", "/srv/photos"}, "/home/me"};
    // The second claim runs on another thread because it waits, up to 10 s, for the first to take
    // its request, which the main thread receives meanwhile.
    auto second = std::async(std::launch::async, [&] { return claim_instance_name(name, mine, 10s); });
    auto received = heard.next();
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(*received, mine);
    auto outcome = second.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
}

TEST(InstanceLock, NameIsFreeAgainWhenTheFirstEnds) {
    const std::string name = unique_name("release");
    {
        // Leaving this scope ends the first instance and frees the name, so the next claim becomes
        // first again.
        auto first = claim_instance_name(name, {}, 1s);
        ASSERT_TRUE(first && std::holds_alternative<FirstInstance>(*first));
    }
    auto again = claim_instance_name(name, {}, 1s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(std::holds_alternative<FirstInstance>(*again));
}

TEST(InstanceLock, SilentFirstInstanceMakesTheSecondFailAfterItsWait) {
    const std::string name = unique_name("silent");
    auto first = claim_instance_name(name, {}, 1s);
    ASSERT_TRUE(first && std::holds_alternative<FirstInstance>(*first));
    const auto t0 = std::chrono::steady_clock::now();
    // Nothing reads from the first listener, so the second claim waits its full 400 ms and then
    // fails. The time bounds check that it neither gives up early nor hangs.
    auto second = claim_instance_name(name, {{"/bin/q"}, "/"}, 400ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("did not answer within 400 ms"), std::string::npos) << second.error();
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
}

TEST(InstanceLock, MalformedMessageIsRefusedAndTheListenerKeepsServing) {
    const std::string name = unique_name("garbage");
    auto first = claim_instance_name(name, {}, 1s);
    ASSERT_TRUE(first && std::holds_alternative<FirstInstance>(*first));
    Collected heard(std::move(std::get<FirstInstance>(*first).listener));

    struct Case {
        const char* what;
        std::string bytes;
        bool close_after;
    } cases[] = {
        {"not ours", "GET / HTTP/1.1\r\n\r\n", false},
        {"too long", std::string("QDL1\xff\xff\xff\x7f", 8), false},
        {"cut short", encode_launch_request({{"/bin/q", "/x"}, "/"}).substr(0, 12), true},
    };
    // Each case uses a fresh raw connection. The HTTP text has the wrong start, the second sends
    // only a header whose length is too long, and the third is the first 12 bytes of a real
    // message.
    for (const auto& c : cases) {
        int fd = connect_raw(name);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        // Only the cut-short case shuts its writing side, so the listener sees the stream end. The
        // other two must be refused from their bytes alone while the connection stays open.
        if (c.close_after) shutdown(fd, SHUT_WR);
        auto got = heard.next(7s);
        ASSERT_FALSE(got) << c.what;
        EXPECT_NE(got.error().find("malformed"), std::string::npos) << got.error();
        // No acknowledgement for a refused message.
        char ack = 0;
        // With MSG_DONTWAIT, recv returns at once: 0 for a closed connection or -1 when nothing is
        // waiting. It never returns the one-byte acknowledgement.
        EXPECT_LE(recv(fd, &ack, 1, MSG_DONTWAIT), 0) << c.what;
        close(fd);
    }
    const LaunchRequest good{{"/bin/q", "/after"}, "/"};
    // A well-formed request after the three refused ones still gets through, showing the listener
    // kept serving.
    auto second = std::async(std::launch::async, [&] { return claim_instance_name(name, good, 5s); });
    auto received = heard.next();
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(*received, good);
    ASSERT_TRUE(second.get());
}

// Runs `body` in a child process as user `nobody`; the child reports on a pipe.
template <class F>
pid_t as_other_user(F body) {
    // The child sets the group before the user, since after setuid it could no longer change its
    // group. Exit code 90 marks a failed switch, and _exit keeps the child from running the
    // parent's exit handlers.
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        _exit(body());
    }
    return pid;
}

TEST(InstanceLock, NameHeldByAnotherUserIsNotHandedTo) {
    // Switching to another user needs root, so without it the test is skipped.
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    const std::string name = unique_name("squatter");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // The child claims the name as uid 65534, signals on ready, then holds the name until the
    // parent writes to done.
    pid_t child = as_other_user([&] {
        auto claim = claim_instance_name(name, {}, 1s);
        if (!claim || !std::holds_alternative<FirstInstance>(*claim)) return 91;
        char c = 1;
        if (write(ready[1], &c, 1) != 1) return 92;
        // Holds the name, accepts, and would read anything sent, until told to stop.
        if (read(done[0], &c, 1) != 1) return 93;
        return 0;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Root's claim finds the name held by another user, so it must run alone instead of sending
    // its command line, and its warning names uid 65534.
    auto mine = claim_instance_name(name, {{"/bin/q", "/secret/path"}, "/root"}, 2s);
    c = 1;
    ASSERT_EQ(write(done[1], &c, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    // Exit status 0 means the child claimed and held the name, while 91 to 93 mark which step
    // failed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(mine) << mine.error();
    ASSERT_TRUE(std::holds_alternative<RunAlone>(*mine));
    EXPECT_NE(std::get<RunAlone>(*mine).warning.find("65534"), std::string::npos);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(InstanceLock, FirstInstanceRefusesAPeerOfAnotherUser) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    const std::string name = unique_name("intruder");
    auto first = claim_instance_name(name, {}, 1s);
    ASSERT_TRUE(first && std::holds_alternative<FirstInstance>(*first));
    Collected heard(std::move(std::get<FirstInstance>(*first).listener));
    // The child, as uid 65534, tries to hand over to root's instance. It exits 0 only if it was
    // told to run alone.
    pid_t child = as_other_user([&] {
        auto claim = claim_instance_name(name, {{"/bin/q", "/etc"}, "/"}, 2s);
        // The running copy belongs to root: this copy must run alone, not hand over.
        return claim && std::holds_alternative<RunAlone>(*claim) ? 0 : 94;
    });
    // The listener refuses that connection and reports an error naming uid 65534, instead of a
    // request.
    auto accepted = heard.next();
    ASSERT_FALSE(accepted);
    EXPECT_NE(accepted.error().find("65534"), std::string::npos) << accepted.error();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InstanceLock, SocketNameCarriesAppIdAndUser) {
    // The socket name is the app id and the numeric user id joined by a dot.
    EXPECT_EQ(instance_socket_name("com.morvalent.quendrile", 1000), "com.morvalent.quendrile.1000");
}

}  // namespace
