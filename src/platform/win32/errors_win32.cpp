#include <windows.h>

#include <string>

#include "platform/errors.h"
#include "platform/win32/wide.h"

namespace qd::platform {

std::string error_text(SysError e) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(e.code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n && buf ? win32::narrow(std::wstring_view(buf, n)) : std::string("Unknown error");
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\t'))
        text.pop_back();
    return text + " (os error " + std::to_string(e.code) + ")";
}

SysError last_error() { return SysError{static_cast<int>(GetLastError())}; }

}  // namespace qd::platform
