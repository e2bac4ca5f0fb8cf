/*
 * Reads the swap files out of a /proc/swaps listing. The first line is skipped. Of each later line
 * only the first two fields are read, and the path is kept when the type is "file", with its octal
 * escapes decoded.
 */
#include "platform/volume_space.h"

#include <sstream>

namespace qd::platform {

namespace {

// /proc/swaps writes spaces and tabs in a path as octal escapes (\040).
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a backslash followed by three octal digits, the first 0..3 so the value fits a
        // byte, is decoded; for example, \040 gives 32, a space.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> parse_swap_files(std::istream& in) {
    std::vector<std::string> out;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, type;
        if (fields >> name >> type && type == "file") out.push_back(unescape(name));
    }
    return out;
}

}  // namespace qd::platform
