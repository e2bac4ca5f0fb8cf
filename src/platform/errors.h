#pragma once
// System error values and their user-facing text.

#include <string>

namespace qd::platform {

// An operating-system error code (errno on POSIX, a Win32 code on Windows).
struct SysError {
    int code = 0;
};

// "<system message> (os error N)": the system's text for the code, trailing white space removed.
std::string error_text(SysError e);

// The same failure as the shell's COM calls word it, for the messages that take that form (a
// failed rename). Windows: the system's message for HRESULT_FROM_WIN32(code), trailing white
// space removed (the code as 0x and eight upper-case hexadecimal digits where the system has no
// text); the display adds a space and that code in parentheses ("Access is denied.
// (0x80070005)"). Elsewhere both are error_text, the only form the system has.
std::string error_message(SysError e);
std::string error_display(SysError e);

// The last error of the calling thread.
SysError last_error();

}  // namespace qd::platform
