#pragma once
// One running copy per user. The first copy listens on a channel named after the application id
// and the user; a later copy hands its command line and working folder over and ends. Both ends
// check that the other belongs to the same user. The message format is the same everywhere.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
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
inline constexpr std::size_t kMaxLaunchRequest = 1 << 20;

// The message on the socket: "QDL1", the payload length (u32), then the argument count, each
// argument and the working folder, every count and length a little-endian u32.
std::string encode_launch_request(const LaunchRequest& request);
// A whole message back into its request, or what is wrong with it.
std::expected<LaunchRequest, std::string> decode_launch_request(std::string_view message);

// Takes a launch message as its bytes arrive, in pieces of any size.
class LaunchMessageReader {
public:
    // The request once the message is whole, nothing while more is due, or what is wrong with
    // it (not ours, too long, bytes after its end): drop the peer then.
    std::expected<std::optional<LaunchRequest>, std::string> feed(std::string_view bytes);

private:
    std::string buffer_;
};

// What the running copy does with the later copies that reach it. Both run on the listener's
// own thread, never on the window thread: post to it from there.
struct InstanceCallbacks {
    // A complete request; the later copy was told it was heard (and may have ended already).
    std::function<void(LaunchRequest)> on_request;
    // A peer that was refused or dropped: another user's, a malformed or incomplete message,
    // too many at once. For a warning line.
    std::function<void(std::string)> on_warning;
};

// The running copy's end of the single-instance channel (a local socket, a named pipe).
class InstanceListener {
public:
    virtual ~InstanceListener() = default;
    // Serves later copies on a thread of its own until the listener is destroyed; call once.
    // A peer that sends no complete message within a few seconds is dropped, and only a few are
    // served at once.
    virtual void serve(InstanceCallbacks callbacks) = 0;
};

// The outcomes of claiming the name.
struct FirstInstance {
    std::unique_ptr<InstanceListener> listener;
};
struct HandedOver {};
struct RunAlone {
    std::string warning;  // why this copy could not join the running one
};
using InstanceClaim = std::variant<FirstInstance, HandedOver, RunAlone>;

// Becomes the first instance, or hands `request` to the running copy of the same user and waits
// at most `wait` for it to acknowledge (an error text when it never does). Blocking; call at
// start, before any window exists.
std::expected<InstanceClaim, std::string> claim_instance(std::string_view app_id,
                                                         const LaunchRequest& request,
                                                         std::chrono::milliseconds wait);

}  // namespace qd::platform
