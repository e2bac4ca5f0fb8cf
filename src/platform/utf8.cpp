#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace qd::platform {

namespace {

// Length of the valid sequence starting at p (1..4), or 0 with `bad` set to the length of the
// maximal invalid subpart (at least 1).
size_t decode_one(const unsigned char* p, const unsigned char* end, size_t& bad) noexcept {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    size_t i = 1;
    for (; i <= need; ++i) {
        if (p + i >= end) break;
        const unsigned char b = p[i];
        const unsigned char l = (i == 1) ? lo : 0x80;
        const unsigned char h = (i == 1) ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (i == need + 1) return need + 1;
    bad = i;
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto end = p + bytes.size();
    while (p < end) {
        // Fast path over ASCII, eight bytes at a time.
        if (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        size_t bad = 0;
        const size_t n = decode_one(p, end, bad);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto end = p + bytes.size();
    while (p < end) {
        size_t bad = 0;
        const size_t n = decode_one(p, end, bad);
        if (n) {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        } else {
            out.append("\xEF\xBF\xBD");
            p += bad;
        }
    }
    return out;
}

std::string escape_for_line(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 8);
    auto hex_byte = [&](unsigned char b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    };
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto end = p + bytes.size();
    while (p < end) {
        size_t bad = 0;
        const size_t n = decode_one(p, end, bad);
        if (n == 0) {
            for (size_t i = 0; i < bad; ++i) hex_byte(p[i]);
            p += bad;
            continue;
        }
        if (n == 1) {
            const unsigned char c = *p;
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else if (c < 0x20 || c == 0x7F) hex_byte(c);
            else out += static_cast<char>(c);
        } else if (n == 2 && p[0] == 0xC2 && p[1] < 0xA0) {
            // U+0080..U+009F, NEL among them
            out += "\\u00";
            out += kHex[p[1] >> 4];
            out += kHex[p[1] & 15];
        } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n;
    }
    return out;
}

}  // namespace qd::platform
