#pragma once
// UTF-8 checks and the lossy conversion used for item names: file names are bytes on some
// systems, but everything shown and sent to the page is valid UTF-8.

#include <string>
#include <string_view>

namespace qd::platform {

bool is_valid_utf8(std::string_view bytes) noexcept;

// Each maximal invalid subsequence becomes U+FFFD (the Unicode "substitution of maximal
// subparts" practice), valid text is copied unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// The code point that starts at `pos` of `bytes` and its length in `len`; a byte that does not
// start a valid sequence counts as U+FFFD of length 1.
char32_t decode_code_point(std::string_view bytes, std::size_t pos, std::size_t& len) noexcept;

// Appends the UTF-8 form of `c` (a surrogate takes its three-byte form, as WTF-8 keeps it).
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept;

// `text` as a JSON string (quotes included), escaped; bytes that are not UTF-8 become U+FFFD,
// so the result is always valid JSON text.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// Text that stays one line of valid UTF-8 whatever it holds, with nothing hidden: control
// characters become visible escapes (\n, \r, \t, \x1b; C1 controls and the Unicode line and
// paragraph separators as \u0085, \u2028 ...) and every byte of an invalid sequence becomes
// \xHH. Printable text, backslashes included, is copied unchanged.
std::string escape_for_line(std::string_view bytes);

}  // namespace qd::platform
