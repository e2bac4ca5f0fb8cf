/*
 * Makes one running copy per application and user, using an abstract Unix socket whose name joins
 * the app id and user id. claim_instance_name tries to bind that name; the winner gets a
 * SocketListener, and any later launch connects instead, checks that the holder runs as the same
 * user, sends its encoded LaunchRequest and waits for a one-byte acknowledgement. Once serve is
 * called, the listener runs a poll loop on its own thread over an eventfd, the listening socket
 * and up to kMaxPeers pending connections. The destructor signals the eventfd and joins that
 * thread.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/linux/instance_socket.h"

namespace qd::platform {

namespace linux_impl {

namespace {

using Clock = std::chrono::steady_clock;

// The listener sends this byte after taking a complete message; the launcher treats any other byte
// as Closed.
constexpr char kAck = 'A';
// Counted from accept: a connection that has not sent a complete message within this time is
// dropped.
constexpr auto kPeerTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxPeers = 8;

// Move-only owner of one descriptor, with -1 meaning none; move assignment closes the descriptor
// it held before taking the other's.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The name goes after a leading NUL and is cut to fit sun_path. The length covers only the bytes
// used, because every byte inside the length is part of an abstract name. For "qd.1000" it is
// offsetof(sun_path) + 1 + 7.
sockaddr_un abstract_address(const std::string& name, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays '\0': an abstract name.
    const std::size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return addr;
}

// SO_PEERCRED reports the credentials of the process at the other end of the connection.
std::expected<uid_t, std::string> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(error_text(last_error()));
    return cred.uid;
}

// Clamped to 0..60000 so it fits poll's int timeout; once the deadline has passed it gives 0, so
// poll returns at once.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. A full buffer makes it wait
// for POLLOUT until the deadline, and any other error returns false.
bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() >= deadline) return false;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, ms_until(deadline));
            continue;
        }
        return false;
    }
    return true;
}

enum class Ack { Received, TimedOut, Closed };

Ack wait_for_ack(int fd, Clock::time_point deadline) {
    for (;;) {
        if (Clock::now() >= deadline) return Ack::TimedOut;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, ms_until(deadline));
        // A poll timeout or interruption goes back to the deadline check at the top of the loop.
        if (r <= 0) continue;
        char c = 0;
        ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        // End of stream (n == 0) and any byte other than kAck both count as Closed.
        if (n == 1) return c == kAck ? Ack::Received : Ack::Closed;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return Ack::Closed;
    }
}

// The running copy's socket, served by a poll loop on a thread of its own; an eventfd wakes
// it to stop.
class SocketListener final : public InstanceListener {
public:
    explicit SocketListener(UniqueFd socket) : socket_(std::move(socket)) {}
    // Kept out of line: GCC 12 at -O3 otherwise inlines it where a claim's variant is destroyed
    // and then warns, wrongly, that the variant's storage is read out of bounds.
    [[gnu::noinline]] ~SocketListener() override {
        // The thread exists only after serve. Writing the eventfd makes the loop see fds[0] ready
        // and return, so join does not block indefinitely.
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
            thread_.join();
        }
    }

    // A second call while the thread runs is ignored. wake_ and callbacks_ are set before the
    // thread starts, so the loop sees both.
    void serve(InstanceCallbacks callbacks) override {
        if (thread_.joinable()) return;
        wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        callbacks_ = std::move(callbacks);
        thread_ = std::thread([this] { loop(); });
    }

private:
    struct Peer {
        UniqueFd fd;
        LaunchMessageReader reader;
        Clock::time_point deadline;
    };

    void warn(const std::string& text) {
        if (callbacks_.on_warning) callbacks_.on_warning(text);
    }

    // The listening socket is non-blocking, so this drains the whole backlog until EAGAIN. A
    // refused connection is closed when conn goes out of scope at continue.
    void accept_all() {
        for (;;) {
            const int fd = accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) warn("single instance: " + error_text(last_error()));
                return;
            }
            UniqueFd conn(fd);
            auto uid = peer_uid(fd);
            if (!uid) {
                warn("single instance: cannot identify a second launch: " + uid.error());
                continue;
            }
            if (*uid != getuid()) {
                warn("single instance: refused a second launch from user id " + std::to_string(*uid));
                continue;
            }
            if (peers_.size() >= kMaxPeers) {
                warn("single instance: too many second launches at once; one was dropped");
                continue;
            }
            peers_.push_back(Peer{std::move(conn), {}, Clock::now() + kPeerTimeout});
        }
    }

    // True when the peer is done with (answered or dropped).
    bool read_peer(Peer& peer) {
        char buf[4096];
        for (;;) {
            // feed returns an error for malformed input, an empty optional while the message is
            // still incomplete, and the request once it is whole.
            const ssize_t n = recv(peer.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                auto got = peer.reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                if (!got) {
                    warn("single instance: ignored a malformed second launch: " + got.error());
                    return true;
                }
                // The acknowledgement goes out before on_request runs, so the waiting launch is
                // released however long the callback takes; a failed send is ignored.
                if (*got) {
                    (void)send(peer.fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (callbacks_.on_request) callbacks_.on_request(std::move(**got));
                    return true;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Nothing more to read for now: the peer stays and waits for more data or its
            // deadline. End of stream falls through to the warning below.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            warn("single instance: ignored a malformed second launch: connection closed before the whole launch "
                 "message");
            return true;
        }
    }

    // The pollfd set is rebuilt every round: index 0 is the wake eventfd, 1 the listener, and 2
    // onward the peers in list order, so i advances in step with the list iterator. The timeout is
    // the earliest peer deadline, at most 60 seconds.
    void loop() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign({{wake_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}});
            Clock::time_point next = Clock::now() + std::chrono::seconds(60);
            for (const Peer& p : peers_) {
                fds.push_back({p.fd.get(), POLLIN, 0});
                next = std::min(next, p.deadline);
            }
            const int r = poll(fds.data(), fds.size(), ms_until(next));
            if (r < 0 && errno != EINTR) return;
            // A wake event ends the loop even with peers pending; their descriptors close when the
            // listener is destroyed.
            if (fds[0].revents) return;
            if (fds[1].revents) accept_all();
            std::size_t i = 2;
            const auto now = Clock::now();
            // Peers that accept_all appended in this round have no pollfd yet; the i bound stops
            // before them, and they are polled next round.
            for (auto it = peers_.begin(); it != peers_.end() && i < fds.size(); ++i) {
                bool done = false;
                if (fds[i].revents) {
                    done = read_peer(*it);
                } else if (now >= it->deadline) {
                    warn("single instance: a second launch sent no complete message; ignored");
                    done = true;
                }
                // erase returns the following element, so removing a peer skips none.
                it = done ? peers_.erase(it) : std::next(it);
            }
        }
    }

    UniqueFd socket_, wake_;
    InstanceCallbacks callbacks_;
    std::list<Peer> peers_;
    std::thread thread_;
};

}  // namespace

// For example, app id "qd" and uid 1000 give "qd.1000", so each user's copies look for a name of
// their own.
std::string instance_socket_name(std::string_view app_id, unsigned uid) {
    return std::string(app_id) + "." + std::to_string(uid);
}

std::expected<InstanceClaim, std::string> claim_instance_name(const std::string& name, const LaunchRequest& request,
                                                              std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    socklen_t addr_len = 0;
    const sockaddr_un addr = abstract_address(name, addr_len);
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    for (;;) {
        UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!s) return std::unexpected(error_text(last_error()));
        // A successful bind means no process holds the name. An abstract name disappears when its
        // last socket closes, so no file is left behind to clean up.
        if (bind(s.get(), sa, addr_len) == 0) {
            if (listen(s.get(), 16) != 0) return std::unexpected(error_text(last_error()));
            return InstanceClaim(FirstInstance{std::make_unique<SocketListener>(std::move(s))});
        }
        // Only EADDRINUSE means a holder exists; this process then acts as a second launch.
        if (errno != EADDRINUSE) return std::unexpected(error_text(last_error()));

        UniqueFd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!c) return std::unexpected(error_text(last_error()));
        if (connect(c.get(), sa, addr_len) != 0) {
            // The holder has bound but not yet listens, or is just going away: try again.
            if ((errno == ECONNREFUSED || errno == EAGAIN) && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            return std::unexpected("cannot reach the running copy: " + error_text(last_error()));
        }
        auto uid = peer_uid(c.get());
        if (!uid) return std::unexpected("cannot identify the running copy: " + uid.error());
        // The name is held by another user's process, so the request is not sent to it.
        if (*uid != getuid())
            return InstanceClaim(RunAlone{"the single-instance name is held by user id " + std::to_string(*uid) +
                                          "; running on its own"});
        if (!send_all(c.get(), encode_launch_request(request), deadline))
            return std::unexpected(std::string("the running copy did not take the command line"));
        switch (wait_for_ack(c.get(), deadline)) {
            case Ack::Received:
                return InstanceClaim(HandedOver{});
            case Ack::TimedOut:
                // For example, a wait of 5000 ms reads "5 seconds" and 1500 reads "1500 ms".
                return std::unexpected("the running copy did not answer within " +
                                       (wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " seconds"
                                                                 : std::to_string(wait.count()) + " ms"));
            case Ack::Closed:
                return std::unexpected(std::string("the running copy closed the connection without answering"));
        }
    }
}

}  // namespace linux_impl

std::expected<InstanceClaim, std::string> claim_instance(std::string_view app_id, const LaunchRequest& request,
                                                         std::chrono::milliseconds wait) {
    // getuid gives the real user id, which keeps the name apart from other users' copies.
    return linux_impl::claim_instance_name(linux_impl::instance_socket_name(app_id, getuid()), request, wait);
}

}  // namespace qd::platform
