#include "platform/command_line.h"

namespace qd::platform {

std::string quote_command_line_argument(std::string_view arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote: there they are doubled, and the
        // quote itself gets one more.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // "C:\" must not end in \" , which would escape the closing quote.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

}  // namespace qd::platform
