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

// The last error of the calling thread.
SysError last_error();

}  // namespace qd::platform
