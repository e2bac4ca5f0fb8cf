#include "commands/folder_arg.h"

#include <cstdint>

#include "platform/utf8.h"

namespace qd::commands {

namespace {

constexpr std::size_t kMaxChars = 32768;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::string_view trim_white_space(std::string_view s) {
    while (!s.empty()) {
        std::size_t len;
        if (!platform::is_white_space(platform::decode_code_point(s, 0, len))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
        std::size_t len;
        if (!platform::is_white_space(platform::decode_code_point(s, start, len))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += !is_continuation(static_cast<unsigned char>(c));
    return n;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '\\' || c == '/'; }

// Whether `p` is absolute as Windows sees it: it carries a prefix, and a drive prefix is
// followed by a separator (C:Data is relative to the drive's current folder).
bool windows_absolute(std::string_view p) {
    if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':')
        return p.size() >= 3 && is_separator(p[2]);
    if (p.size() < 2 || !is_separator(p[0]) || !is_separator(p[1])) return false;
    const std::string_view rest = p.substr(2);
    // \\?\… is taken verbatim, but only when spelled with backslashes.
    if (p.starts_with("\\\\?\\")) return true;
    // \\.\device
    if (rest.size() >= 2 && rest[0] == '.' && is_separator(rest[1])) return true;
    // \\server\share: both parts present.
    std::size_t i = 0;
    while (i < rest.size() && !is_separator(rest[i])) ++i;
    if (i == 0 || i == rest.size()) return false;
    const std::size_t share = i + 1;
    std::size_t j = share;
    while (j < rest.size() && !is_separator(rest[j])) ++j;
    return j > share;
}

}  // namespace

std::optional<std::string> normalize_folder_arg(std::string_view text, PathStyle style) {
    // No file system takes a NUL in a path; passed on, it would cut the path short and name
    // another folder than the one typed.
    if (!platform::is_valid_utf8(text) || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string_view s = trim_white_space(text);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    s = trim_white_space(s);
    if (s.empty() || s.front() == '-') return std::nullopt;
    if (count_chars(s) >= kMaxChars) return std::nullopt;

    if (style == PathStyle::Windows) {
        if (s.size() == 2 && is_ascii_letter(s[0]) && s[1] == ':') {
            std::string drive(1, static_cast<char>(s[0] & ~0x20));
            drive += ":\\";
            return drive;
        }
        if (!windows_absolute(s)) return std::nullopt;
    } else if (s.front() != '/') {
        return std::nullopt;
    }
    return std::string(s);
}

std::optional<std::string> normalize_folder_arg(std::string_view text) {
    return normalize_folder_arg(text, platform::native_path_style());
}

std::string_view folder_arg_message(PathStyle style) {
    return style == PathStyle::Windows ? "Enter a full folder path, for example C:\\ or D:\\Data."
                                       : "Enter a full folder path, for example / or /home/data.";
}

std::string_view folder_arg_message() { return folder_arg_message(platform::native_path_style()); }

}  // namespace qd::commands
