/*
 * Turns Windows error codes into text in three forms. error_text gives the system message followed
 * by the raw code. error_message gives the message of the code's HRESULT or, lacking one, the
 * HRESULT in hex. error_display gives both.
 */
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/errors.h"
#include "platform/win32/wide.h"

namespace qd::platform {

namespace {

// The system's message for `code`, trailing white space removed; empty when it has none.
std::string system_message(DWORD code) {
    wchar_t* buf = nullptr;
    // The system allocates the buffer, so it is released with LocalFree, and n counts its
    // characters.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n && buf ? win32::narrow(std::wstring_view(buf, n)) : std::string();
    if (buf) LocalFree(buf);
    // System messages end with a line break; trimming it lets the code follow on the same line.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\t'))
        text.pop_back();
    return text;
}

std::string hresult_code(HRESULT hr) {
    char code[16];
    // For example, ERROR_ACCESS_DENIED (5) becomes 0x80070005 through HRESULT_FROM_WIN32.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return code;
}

}  // namespace

std::string error_text(SysError e) {
    std::string text = system_message(static_cast<DWORD>(e.code));
    // With no system message the code still appears, e.g. "Unknown error (os error 12345)".
    if (text.empty()) text = "Unknown error";
    return text + " (os error " + std::to_string(e.code) + ")";
}

std::string error_message(SysError e) {
    const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(e.code));
    std::string text = system_message(static_cast<DWORD>(hr));
    return text.empty() ? hresult_code(hr) : text;
}

std::string error_display(SysError e) {
    const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(e.code));
    const std::string text = system_message(static_cast<DWORD>(hr));
    const std::string code = "(" + hresult_code(hr) + ")";
    return text.empty() ? code : text + " " + code;
}

SysError last_error() { return SysError{static_cast<int>(GetLastError())}; }

}  // namespace qd::platform
