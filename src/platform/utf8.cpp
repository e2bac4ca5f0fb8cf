/*
 * Validates, decodes and re-encodes UTF-8 for item names, JSON output and one-line logs.
 * Everything rests on one decoder that measures either the valid sequence at a position or the
 * length of its maximal invalid subpart. The checker, the lossy converter, the code-point reader
 * and the one-line escaper each walk the bytes with that decoder and act on the length it returns.
 * The JSON writer checks validity first and repairs only text that fails. No state is shared
 * between calls.
 */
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
    // The range the first continuation byte must fall in. Lead bytes E0, ED, F0 and F4 narrow it
    // to exclude overlong forms, surrogates and code points above U+10FFFF. For example, E0 80 is
    // refused because 80 is below A0.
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
    // i counts the bytes accepted so far; a cut-off end or an out-of-range byte stops it, and
    // those i bytes are the maximal invalid subpart. For example, E2 82 41 stops at i = 2, so two
    // bytes are bad and 41 is read on its own next.
    size_t i = 1;
    for (; i <= need; ++i) {
        // A sequence cut off by the end of the input counts as invalid and is never read past.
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

namespace json {

void append_escaped(std::string& out, std::string_view s) {
    // Bytes at or above 0x20 pass through as they are, so the input must already be valid UTF-8;
    // append_json_string sees to that.
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
}

}  // namespace json

}  // namespace

// pos must lie inside bytes, since the decoder reads the first byte without a bound check.
char32_t decode_code_point(std::string_view bytes, std::size_t pos, std::size_t& len) noexcept {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
    const auto end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
    size_t bad = 0;
    const size_t n = decode_one(p, end, bad);
    if (n == 0) {
        // Only one byte is skipped here, unlike to_utf8_lossy, so a caller stepping by len meets
        // each byte of an invalid subpart as its own U+FFFD.
        len = 1;
        return 0xFFFD;
    }
    len = n;
    // The lead byte keeps 7 - n payload bits, which 0x7F >> n masks. For example, E2 82 AC gives
    // E2 & 0x0F = 0x2, then 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    char32_t c = n == 1 ? p[0] : p[0] & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

// The range of the value picks the form. For example, U+00E9 is below 0x800, giving C0|3 = C3 and
// 80|29 = A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto end = p + bytes.size();
    while (p < end) {
        // Fast path over ASCII, eight bytes at a time.
        if (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            // Any byte with its high bit set fails the word, and the slow path then decodes from
            // p, so a multi-byte sequence is never split at a word boundary.
            if ((w & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        size_t bad = 0;
        const size_t n = decode_one(p, end, bad);
        // The first invalid subpart decides the answer; its length is not needed.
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
            // Skipping the whole maximal subpart gives one U+FFFD per subpart, so E2 82 41 becomes
            // EF BF BD followed by 41.
            p += bad;
        }
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    // Valid text, the usual case, is escaped straight from the input without building a repaired
    // copy first.
    if (is_valid_utf8(text))
        json::append_escaped(out, text);
    else
        json::append_escaped(out, to_utf8_lossy(text));
    out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// Unlike the lossy conversion, each byte of an invalid subpart is shown as \xHH, so the bytes stay
// readable.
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
            // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, the Unicode line and paragraph
            // separators.
            out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n;
    }
    return out;
}

}  // namespace qd::platform
