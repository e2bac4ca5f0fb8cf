#pragma once
// Little-endian fixed-width and variable-length integers, as the saved-scan format writes them.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qd::history::detail {

inline void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline std::uint32_t get_u32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
inline std::uint64_t get_u64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Seven bits a byte, low first; the top bit says another byte follows.
inline void put_varint(std::string& out, std::uint64_t v) {
    char buf[10];
    int n = 0;
    while (v >= 0x80) {
        buf[n++] = static_cast<char>(v | 0x80);
        v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out.append(buf, static_cast<std::size_t>(n));
}
inline std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Reads from a span, remembering the first overrun instead of reading past it.
class Cursor {
public:
    explicit Cursor(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}
    bool ok() const { return ok_; }
    bool at_end() const { return p_ == end_; }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) return fail();
            const auto b = static_cast<unsigned char>(*p_++);
            v |= std::uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80)) return v;
        }
        return fail();
    }
    std::string_view bytes(std::uint64_t n) {
        if (static_cast<std::uint64_t>(end_ - p_) < n) {
            fail();
            return {};
        }
        std::string_view s(p_, n);
        p_ += n;
        return s;
    }
    std::uint64_t u64() {
        const std::string_view s = bytes(8);
        return s.size() == 8 ? get_u64(s.data()) : 0;
    }
    std::uint8_t u8() {
        const std::string_view s = bytes(1);
        return s.empty() ? 0 : static_cast<std::uint8_t>(s[0]);
    }

private:
    std::uint64_t fail() {
        ok_ = false;
        p_ = end_;
        return 0;
    }
    const char* p_;
    const char* end_;
    bool ok_ = true;
};

// A 64-bit checksum of a byte run: FNV-1a over 8-byte words in four interleaved lanes (so the
// multiplies overlap), the lanes folded together at the end. Any change of one word changes it.
inline std::uint64_t checksum(std::string_view s) {
    constexpr std::uint64_t kPrime = 0x100000001b3ull;
    std::uint64_t lane[4] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull, 0x9ce484222325cbf2ull,
                             0x2325cbf29ce48422ull};
    const char* p = s.data();
    std::size_t n = s.size();
    while (n >= 32) {
        for (int i = 0; i < 4; ++i) {
            std::uint64_t w;
            std::memcpy(&w, p + 8 * i, 8);
            lane[i] = (lane[i] ^ w) * kPrime;
        }
        p += 32;
        n -= 32;
    }
    std::uint64_t h = lane[0];
    for (int i = 1; i < 4; ++i) h = (h ^ lane[i]) * kPrime;
    for (; n; --n, ++p) h = (h ^ static_cast<unsigned char>(*p)) * kPrime;
    return (h ^ s.size()) * kPrime;
}

}  // namespace qd::history::detail
