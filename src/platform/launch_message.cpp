// The launch message, the same on every platform: a later copy's whole command line in one
// length-prefixed frame, checked before anything of it is used.

#include <algorithm>

#include "platform/instance_lock.h"

namespace qd::platform {

namespace {

// Every frame opens with these four bytes; frame_length rejects a peer as soon as one of them
// differs.
constexpr std::string_view kMagic = "QDL1";
// The magic plus the u32 payload length; that length counts only the bytes after these eight.
constexpr std::size_t kHeader = 8;

// Little-endian, lowest byte first: 0x01020304 appends 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The cast to unsigned char stops bytes of 0x80 and above from sign-extending into the higher
// bits. With fewer than four bytes left it returns false and leaves `in` as it was.
bool take_u32(std::string_view& in, std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

// On false the callers give up the whole message, so a declared length running past the end never
// copies anything.
bool take_text(std::string_view& in, std::string& text) {
    std::uint32_t n = 0;
    if (!take_u32(in, n) || in.size() < n) return false;
    text.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
}

// Total message length once the header is in, or an error for a header that cannot be ours.
std::expected<std::optional<std::size_t>, std::string> frame_length(std::string_view head) {
    // With less than a header in hand, only the bytes that have arrived are compared with the
    // magic: "QD" may still be ours, "QX" is refused at once, and "QDL1" plus one length byte
    // waits (nullopt).
    if (head.size() < kHeader) {
        if (!kMagic.starts_with(head.substr(0, std::min(head.size(), kMagic.size()))))
            return std::unexpected(std::string("not a launch message"));
        return std::nullopt;
    }
    if (!head.starts_with(kMagic)) return std::unexpected(std::string("not a launch message"));
    std::string_view len_bytes = head.substr(4, 4);
    std::uint32_t len = 0;
    take_u32(len_bytes, len);
    // Caps header plus payload at kMaxLaunchRequest: a payload length of that limit less 8 passes,
    // one byte more is refused.
    if (len > kMaxLaunchRequest - kHeader)
        return std::unexpected("launch message too long (" + std::to_string(len) + " bytes)");
    return kHeader + len;
}

}  // namespace

// The payload is built first because the header carries its length. Example: args {"a"} and cwd
// "/" give 14 payload bytes (count 1, length 1, "a", length 1, "/"), so the message is 22 bytes.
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

// Only an exact whole frame decodes: a message shorter than the header (nullopt length) and one
// longer or shorter than its header says both fail the length check.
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
    // Resized only after the count check, so a forged count cannot allocate more arguments than
    // the remaining bytes could describe; 12 bytes left allow at most 3.
    req.args.resize(count);
    for (auto& a : req.args)
        if (!take_text(in, a)) return std::unexpected(std::string("launch message truncated"));
    if (!take_text(in, req.cwd)) return std::unexpected(std::string("launch message truncated"));
    // Bytes inside the declared length but after the working folder are refused too.
    if (!in.empty()) return std::unexpected(std::string("launch message has trailing bytes"));
    return req;
}

// Bytes pile up across calls until the frame is whole. buffer_ keeps the message after success, so
// any byte fed afterwards counts as trailing.
std::expected<std::optional<LaunchRequest>, std::string> LaunchMessageReader::feed(std::string_view bytes) {
    buffer_.append(bytes);
    // The header is checked on every call, so a foreign peer is refused on its first wrong byte
    // rather than after a timeout.
    auto total = frame_length(buffer_);
    if (!total) return std::unexpected(total.error());
    // Still short of the length in the header: an empty optional means more is due.
    if (!*total || buffer_.size() < **total) return std::optional<LaunchRequest>();
    if (buffer_.size() > **total) return std::unexpected(std::string("launch message has trailing bytes"));
    auto req = decode_launch_request(buffer_);
    if (!req) return std::unexpected(req.error());
    return std::optional<LaunchRequest>(std::move(*req));
}

}  // namespace qd::platform
