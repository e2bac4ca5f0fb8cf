// The Windows clipboard forms of a file, byte for byte.

#include "platform/clipboard.h"

namespace qd::platform {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> build_hdrop(std::u16string_view path) {
    std::vector<std::uint8_t> out;
    out.reserve(24 + 2 * path.size());
    put_u32(out, 20);  // pFiles: the list follows the header
    put_u32(out, 0);   // pt.x
    put_u32(out, 0);   // pt.y
    put_u32(out, 0);   // fNC
    put_u32(out, 1);   // fWide
    for (char16_t c : path) {
        out.push_back(static_cast<std::uint8_t>(c & 0xff));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    put_u32(out, 0);  // the path's terminator and the list's
    return out;
}

std::vector<std::uint8_t> preferred_drop_effect(ClipEffect effect) {
    std::vector<std::uint8_t> out;
    put_u32(out, static_cast<std::uint32_t>(effect));
    return out;
}

}  // namespace qd::platform
