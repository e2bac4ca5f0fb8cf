#include "platform/win32/wide.h"

#include <windows.h>

#include "platform/wtf8.h"

namespace qd::platform::win32 {

// Copies the 16-bit units one by one into wchar_t, which is 16 bits on Windows.
std::wstring wide(std::string_view wtf8) {
    const std::u16string units = from_wtf8(wtf8);
    return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view units) {
    return to_wtf8(std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
}

std::wstring extended_path(std::string_view path) {
    const std::wstring given = wide(path);
    if (given.starts_with(L"\\\\?\\")) return given;
    std::wstring full(given.size() + 300, L'\0');
    // When the buffer is too small, GetFullPathNameW returns the size it needs including the
    // terminator, so the loop grows the buffer to that size and tries again. A returned value
    // below the buffer size is the length written.
    for (;;) {
        const DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return {};
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n + 1);
    }
    if (full.starts_with(L"\\\\.\\")) return full;  // a device path stays as it is
    // A share such as "\\server\x" becomes "\\?\UNC\server\x".
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace qd::platform::win32
