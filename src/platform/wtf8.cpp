/*
 * Converts between 16-bit name units and WTF-8 bytes, checks bytes for WTF-8, and makes them fit
 * for display. A lone surrogate travels as its three-byte form. encoded_surrogate spots that form
 * in bytes, so from_wtf8, is_wtf8 and wtf8_for_display each take it whole before any ordinary
 * decoding.
 */
#include "platform/wtf8.h"

#include "platform/utf8.h"

namespace qd::platform {

namespace {

// The surrogate encoded at `pos` (ED A0..BF 80..BF), or 0.
char16_t encoded_surrogate(std::string_view b, std::size_t pos) noexcept {
    if (pos + 3 > b.size()) return 0;
    const auto c0 = static_cast<unsigned char>(b[pos]);
    const auto c1 = static_cast<unsigned char>(b[pos + 1]);
    const auto c2 = static_cast<unsigned char>(b[pos + 2]);
    if (c0 != 0xED || c1 < 0xA0 || c1 > 0xBF || c2 < 0x80 || c2 > 0xBF) return 0;
    // The two six-bit pieces sit below 0xD000: ED A0 80 gives 0xD800 and ED BF BF gives 0xDFFF.
    // Returning 0 can mean no match because no surrogate is 0.
    return static_cast<char16_t>(0xD000 | ((c1 & 0x3F) << 6) | (c2 & 0x3F));
}

}  // namespace

std::string to_wtf8(std::u16string_view u) {
    std::string out;
    out.reserve(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        const char16_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            // A high unit then a low unit make one code point: D83D DE00 gives 0x1F600, written as
            // a four-byte sequence.
            append_utf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(u[i + 1]) - 0xDC00));
            ++i;
        } else {
            append_utf8(out, c);  // lone surrogates take their three-byte form
        }
    }
    return out;
}

std::u16string from_wtf8(std::string_view b) {
    std::u16string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        // Taken before decoding, so the three bytes give back the surrogate unit exactly as it
        // was.
        if (const char16_t s = encoded_surrogate(b, i)) {
            out += s;
            i += 3;
            continue;
        }
        std::size_t len = 1;
        const char32_t c = decode_code_point(b, i, len);
        if (c >= 0x10000) {
            // A code point above the 16-bit range goes back to a pair: 0x1F600 gives D83D then
            // DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += len;
    }
    return out;
}

bool is_wtf8(std::string_view b) noexcept {
    std::size_t i = 0;
    while (i < b.size()) {
        if (encoded_surrogate(b, i)) {
            i += 3;
            continue;
        }
        std::size_t len = 1;
        const char32_t c = decode_code_point(b, i, len);
        if (c == 0xFFFD && len == 1) return false;  // a byte that starts no valid sequence
        i += len;
    }
    return true;
}

std::string wtf8_for_display(std::string_view b) {
    std::string out;
    std::size_t start = 0, i = 0;
    while (i < b.size()) {
        if (encoded_surrogate(b, i)) {
            // Each run between surrogates goes through the lossy conversion whole, so its
            // sequences are read as they stand.
            out += to_utf8_lossy(b.substr(start, i - start));
            out += "\xEF\xBF\xBD";
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    out += to_utf8_lossy(b.substr(start));
    return out;
}

}  // namespace qd::platform
