// The message a later copy hands to the first: any bytes round-trip, the reader takes it in any
// pieces, and a malformed one is refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/instance_lock.h"

namespace {

using namespace qd::platform;

TEST(LaunchMessage, RoundTripsAnyBytes) {
    // The cases cover an empty argument, bytes that are not UTF-8, an embedded newline, and a
    // request with no arguments and an empty folder. Each must decode to an equal LaunchRequest.
    const LaunchRequest cases[] = {
        {{"/usr/bin/quendrile"}, "/"},
        {{"/usr/bin/quendrile", "--flag", "/home/a b/c", "", "\xff\xfe not utf-8", "line\nbreak"}, "/tmp"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        auto back = decode_launch_request(encode_launch_request(c));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c);
    }
}

TEST(LaunchMessage, ReaderTakesTheMessageInAnyPieces) {
    const LaunchRequest sent{{"/bin/q", "/data/a b"}, "/home"};
    const std::string bytes = encode_launch_request(sent);
    LaunchMessageReader reader;
    // Every byte but the last is fed on its own, and each feed must succeed without yielding a
    // message yet.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        auto got = reader.feed(bytes.substr(i, 1));
        ASSERT_TRUE(got && !*got) << i;
    }
    // The final byte completes the message, but the extra byte after it in the same piece makes
    // the whole feed fail.
    auto last = reader.feed(bytes.substr(bytes.size() - 1) + "x");
    EXPECT_FALSE(last) << "a byte past the end is refused";
    LaunchMessageReader whole;
    auto got = whole.feed(bytes);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, sent);
}

TEST(LaunchMessage, MalformedMessagesAreRejected) {
    const std::string good = encode_launch_request({{"/bin/q", "/data"}, "/home"});
    auto with_length = [&](std::uint32_t len) {
        std::string m = good;
        // Bytes 4 to 7 hold the length as a little-endian 32-bit number, written here one byte at
        // a time.
        for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
        return m;
    };
    std::string huge_count = good;
    // Setting bytes 8 and 9 to 0xff makes the argument count larger than the remaining data could
    // hold.
    huge_count[8] = '\xff';
    huge_count[9] = '\xff';
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"wrong magic", "XXXX" + good.substr(4)},
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing byte", good + "x"},
        {"header says more", with_length(static_cast<std::uint32_t>(good.size()))},
        {"header says less", with_length(4)},
        {"over the size limit", with_length(kMaxLaunchRequest)},
        {"argument count beyond the data", huge_count},
    };
    // Every case must fail to decode, including the empty message.
    for (const auto& [what, message] : cases) EXPECT_FALSE(decode_launch_request(message)) << what;
}

}  // namespace
