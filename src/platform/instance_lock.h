#pragma once
// One running copy per user. The first copy listens on a local socket named after the
// application id and the user id; a later copy hands its command line and working folder over
// and ends. Both ends check that the other belongs to the same user.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qd::platform {

// What a later copy hands over.
struct LaunchRequest {
    std::vector<std::string> args;  // that copy's program path first
    std::string cwd;

    bool operator==(const LaunchRequest&) const = default;
};

// The largest message accepted; anything longer is malformed.
inline constexpr std::size_t MAX_LAUNCH_REQUEST = 1 << 20;

// The message on the socket: "QDL1", the payload length (u32), then the argument count, each
// argument and the working folder, every count and length a little-endian u32.
std::string encode_launch_request(const LaunchRequest& request);
// A whole message back into its request, or what is wrong with it.
std::expected<LaunchRequest, std::string> decode_launch_request(std::string_view message);

// RAII owner of a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A later copy connected to the running one, its message arriving piece by piece. Non-blocking:
// meant to be driven from the running copy's main loop when `fd` is readable.
class InstancePeer {
public:
    explicit InstancePeer(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    // Reads what has arrived. The request once complete, nothing while more is due, or an error
    // text for a malformed message or a connection closed early (drop the peer then).
    std::expected<std::optional<LaunchRequest>, std::string> read_available();
    // Tells the later copy it was heard, so it can end.
    void acknowledge();

private:
    UniqueFd fd_;
    std::string buffer_;
};

// The running copy's end of the socket. Non-blocking.
class InstanceListener {
public:
    explicit InstanceListener(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    // Accepts one waiting connection: nothing when none waits; an error text (for a warning)
    // when the peer belongs to another user, whose connection is closed at once.
    std::expected<std::optional<InstancePeer>, std::string> accept_peer();

private:
    UniqueFd fd_;
};

// The outcomes of claiming the name.
struct FirstInstance {
    InstanceListener listener;
};
struct HandedOver {};
struct RunAlone {
    std::string warning;  // why this copy could not join the running one
};
using InstanceClaim = std::variant<FirstInstance, HandedOver, RunAlone>;

// The socket name of `app_id` for user `uid`.
std::string instance_socket_name(std::string_view app_id, unsigned uid);

// Becomes the first instance, or hands `request` to the running copy of the same user and waits
// at most `wait` for it to acknowledge (an error text when it never does). Blocking; call at
// start, before any window exists.
std::expected<InstanceClaim, std::string> claim_instance(std::string_view app_id,
                                                         const LaunchRequest& request,
                                                         std::chrono::milliseconds wait);
// The same for an explicit socket name (tests).
std::expected<InstanceClaim, std::string> claim_instance_name(const std::string& name,
                                                              const LaunchRequest& request,
                                                              std::chrono::milliseconds wait);

}  // namespace qd::platform
