/*
 * Turns an errno code into message text: the system's description with trailing whitespace
 * trimmed, then the code, as in "No such file or directory (os error 2)". The message and display
 * forms are this same text.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.h"

namespace qd::platform {

std::string error_text(SysError e) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(e.code, buf, sizeof buf);
    std::string text(msg ? msg : "Unknown error");
    // Trailing spaces and line breaks are trimmed so the code in parentheses follows the text
    // directly.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\t'))
        text.pop_back();
    return text + " (os error " + std::to_string(e.code) + ")";
}

std::string error_message(SysError e) { return error_text(e); }
std::string error_display(SysError e) { return error_text(e); }

// Must run right after the failing call, before anything else can overwrite errno.
SysError last_error() { return SysError{errno}; }

}  // namespace qd::platform
