// Abstract Unix sockets: the name lives in the kernel, vanishes with its holder, and needs no
// folder. They carry no file permissions, so SO_PEERCRED stands in for them at both ends.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/errors.h"
#include "platform/instance_lock.h"

namespace qd::platform {

namespace {

constexpr std::string_view kMagic = "QDL1";
constexpr std::size_t kHeader = 8;
constexpr char kAck = 'A';

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool take_u32(std::string_view& in, std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

bool take_text(std::string_view& in, std::string& text) {
    std::uint32_t n = 0;
    if (!take_u32(in, n) || in.size() < n) return false;
    text.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
}

// Total message length once the header is in, or an error for a header that cannot be ours.
std::expected<std::optional<std::size_t>, std::string> frame_length(std::string_view head) {
    if (head.size() < kHeader) {
        if (!kMagic.starts_with(head.substr(0, std::min(head.size(), kMagic.size()))))
            return std::unexpected(std::string("not a launch message"));
        return std::nullopt;
    }
    if (!head.starts_with(kMagic)) return std::unexpected(std::string("not a launch message"));
    std::string_view len_bytes = head.substr(4, 4);
    std::uint32_t len = 0;
    take_u32(len_bytes, len);
    if (len > MAX_LAUNCH_REQUEST - kHeader)
        return std::unexpected("launch message too long (" + std::to_string(len) + " bytes)");
    return kHeader + len;
}

sockaddr_un abstract_address(const std::string& name, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays '\0': an abstract name.
    const std::size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return addr;
}

std::expected<uid_t, std::string> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(error_text(last_error()));
    return cred.uid;
}

bool send_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left.count()));
            continue;
        }
        return false;
    }
    return true;
}

enum class Ack { Received, TimedOut, Closed };

Ack wait_for_ack(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Ack::TimedOut;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char c = 0;
        ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 1) return c == kAck ? Ack::Received : Ack::Closed;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return Ack::Closed;
    }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string encode_launch_request(const LaunchRequest& request) {
    std::string payload;
    put_u32(payload, static_cast<std::uint32_t>(request.args.size()));
    for (const auto& a : request.args) {
        put_u32(payload, static_cast<std::uint32_t>(a.size()));
        payload += a;
    }
    put_u32(payload, static_cast<std::uint32_t>(request.cwd.size()));
    payload += request.cwd;
    std::string out(kMagic);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    return out + payload;
}

std::expected<LaunchRequest, std::string> decode_launch_request(std::string_view message) {
    auto total = frame_length(message);
    if (!total) return std::unexpected(total.error());
    if (!*total || message.size() != **total)
        return std::unexpected(std::string("launch message length does not match its header"));
    std::string_view in = message.substr(kHeader);
    LaunchRequest req;
    std::uint32_t count = 0;
    if (!take_u32(in, count)) return std::unexpected(std::string("launch message truncated"));
    // Each argument needs at least its length field.
    if (count > in.size() / 4) return std::unexpected(std::string("launch message truncated"));
    req.args.resize(count);
    for (auto& a : req.args)
        if (!take_text(in, a)) return std::unexpected(std::string("launch message truncated"));
    if (!take_text(in, req.cwd)) return std::unexpected(std::string("launch message truncated"));
    if (!in.empty()) return std::unexpected(std::string("launch message has trailing bytes"));
    return req;
}

std::expected<std::optional<LaunchRequest>, std::string> InstancePeer::read_available() {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            buffer_.append(buf, static_cast<std::size_t>(n));
            auto total = frame_length(buffer_);
            if (!total) return std::unexpected(total.error());
            if (*total && buffer_.size() > **total)
                return std::unexpected(std::string("launch message has trailing bytes"));
            if (*total && buffer_.size() == **total) {
                auto req = decode_launch_request(buffer_);
                if (!req) return std::unexpected(req.error());
                return std::optional<LaunchRequest>(std::move(*req));
            }
            continue;
        }
        if (n == 0) return std::unexpected(std::string("connection closed before the whole launch message"));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<LaunchRequest>();
        return std::unexpected(error_text(last_error()));
    }
}

void InstancePeer::acknowledge() {
    (void)send(fd_.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::expected<std::optional<InstancePeer>, std::string> InstanceListener::accept_peer() {
    for (;;) {
        int fd = accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<InstancePeer>();
            return std::unexpected(error_text(last_error()));
        }
        UniqueFd conn(fd);
        auto uid = peer_uid(fd);
        if (!uid) return std::unexpected("cannot identify a second launch: " + uid.error());
        if (*uid != getuid())
            return std::unexpected("refused a second launch from user id " + std::to_string(*uid));
        return std::optional<InstancePeer>(InstancePeer(std::move(conn)));
    }
}

std::string instance_socket_name(std::string_view app_id, unsigned uid) {
    return std::string(app_id) + "." + std::to_string(uid);
}

std::expected<InstanceClaim, std::string> claim_instance(std::string_view app_id,
                                                         const LaunchRequest& request,
                                                         std::chrono::milliseconds wait) {
    return claim_instance_name(instance_socket_name(app_id, getuid()), request, wait);
}

std::expected<InstanceClaim, std::string> claim_instance_name(const std::string& name,
                                                              const LaunchRequest& request,
                                                              std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    socklen_t addr_len = 0;
    const sockaddr_un addr = abstract_address(name, addr_len);
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    for (;;) {
        UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!s) return std::unexpected(error_text(last_error()));
        if (bind(s.get(), sa, addr_len) == 0) {
            if (listen(s.get(), 16) != 0) return std::unexpected(error_text(last_error()));
            return InstanceClaim(FirstInstance{InstanceListener(std::move(s))});
        }
        if (errno != EADDRINUSE) return std::unexpected(error_text(last_error()));

        UniqueFd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!c) return std::unexpected(error_text(last_error()));
        if (connect(c.get(), sa, addr_len) != 0) {
            // The holder has bound but not yet listens, or is just going away: try again.
            if ((errno == ECONNREFUSED || errno == EAGAIN) &&
                std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            return std::unexpected("cannot reach the running copy: " + error_text(last_error()));
        }
        auto uid = peer_uid(c.get());
        if (!uid) return std::unexpected("cannot identify the running copy: " + uid.error());
        if (*uid != getuid())
            return InstanceClaim(RunAlone{"the single-instance name is held by user id " +
                                          std::to_string(*uid) + "; running on its own"});
        if (!send_all(c.get(), encode_launch_request(request), deadline))
            return std::unexpected(std::string("the running copy did not take the command line"));
        switch (wait_for_ack(c.get(), deadline)) {
            case Ack::Received:
                return InstanceClaim(HandedOver{});
            case Ack::TimedOut:
                return std::unexpected(
                    "the running copy did not answer within " +
                    (wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " seconds"
                                              : std::to_string(wait.count()) + " ms"));
            case Ack::Closed:
                return std::unexpected(std::string("the running copy closed the connection without answering"));
        }
    }
}

}  // namespace qd::platform
