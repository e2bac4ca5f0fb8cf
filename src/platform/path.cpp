/*
 * Reads and builds path text under POSIX or Windows rules, without asking the file system
 * anything. root_length finds the root part, and parent and last_component treat it as a floor:
 * trimmed drops trailing separators down to it, and then the scan back for the last separator
 * stops at it. append puts one separator between folder and name, and join does the same on a
 * copy.
 */
#include "platform/path.h"

namespace qd::platform::path {

namespace {

// A forward slash separates under both styles; a backslash separates only under Windows.
bool is_sep(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where the next separator (or the end) is, from `from`.
std::size_t next_sep(std::string_view p, std::size_t from, PathStyle style) {
    while (from < p.size() && !is_sep(p[from], style)) ++from;
    return from;
}

// Trailing separators off, but never into the root.
std::string_view trimmed(std::string_view p, PathStyle style) {
    const std::size_t root = root_length(p, style);
    while (p.size() > root && is_sep(p.back(), style)) p.remove_suffix(1);
    return p;
}

}  // namespace

char separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

std::size_t root_length(std::string_view p, PathStyle style) {
    if (style == PathStyle::Posix) return !p.empty() && p[0] == '/' ? 1 : 0;
    std::size_t at = 0;
    // \\?\ and \\.\ forms: the root of what follows them.
    if (p.size() >= 4 && is_sep(p[0], style) && is_sep(p[1], style) && (p[2] == '?' || p[2] == '.') &&
        is_sep(p[3], style)) {
        at = 4;
        const std::string_view rest = p.substr(4);
        if (rest.size() >= 4 && (rest.substr(0, 4) == "UNC\\" || rest.substr(0, 4) == "unc\\")) {
            // \\?\UNC\server\share and the separator after it
            std::size_t end = next_sep(p, next_sep(p, at + 4, style) + 1, style);
            return end < p.size() ? end + 1 : end;
        }
    } else if (p.size() >= 2 && is_sep(p[0], style) && is_sep(p[1], style)) {
        // \\server\share and the separator after it
        std::size_t end = next_sep(p, next_sep(p, 2, style) + 1, style);
        return end < p.size() ? end + 1 : end;
    }
    if (p.size() >= at + 2 && is_letter(p[at]) && p[at + 1] == ':')
        return p.size() >= at + 3 && is_sep(p[at + 2], style) ? at + 3 : at + 2;
    if (at == 0 && !p.empty() && is_sep(p[0], style)) return 1;
    return at;
}

void append(std::string& base, std::string_view name, PathStyle style) {
    // When base is empty, or ends in a separator as "/" does, the name is appended directly.
    if (!base.empty() && !is_sep(base.back(), style)) base.push_back(separator(style));
    base.append(name);
}

std::string join(std::string_view base, std::string_view name, PathStyle style) {
    std::string out;
    out.reserve(base.size() + name.size() + 1);
    out.append(base);
    append(out, name, style);
    return out;
}

std::string_view parent(std::string_view path, PathStyle style) {
    const std::size_t root = root_length(path, style);
    const std::string_view p = trimmed(path, style);
    // When the path is only its root, or empty, there is no parent.
    if (p.size() <= root) return {};
    std::size_t cut = p.size();
    while (cut > root && !is_sep(p[cut - 1], style)) --cut;
    // A relative name without a separator, such as "a", scans back to 0.
    if (cut == 0) return {};
    // Separators before the name go, except the root's own.
    while (cut > root && is_sep(p[cut - 1], style)) --cut;
    return p.substr(0, cut);
}

std::string_view last_component(std::string_view path, PathStyle style) {
    const std::size_t root = root_length(path, style);
    const std::string_view p = trimmed(path, style);
    if (p.size() <= root) return {};
    std::size_t cut = p.size();
    while (cut > root && !is_sep(p[cut - 1], style)) --cut;
    return p.substr(cut);
}

}  // namespace qd::platform::path
