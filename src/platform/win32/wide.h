#pragma once
// Conversions between the program's names (UTF-8, or WTF-8 for names that are not valid UTF-16)
// and the system's UTF-16, and the path forms the Win32 calls need.
//
// Internal to src/platform/win32.

#include <string>
#include <string_view>

namespace qd::platform::win32 {

// WTF-8 to UTF-16 and back, exact for every name the system can hold.
std::wstring wide(std::string_view wtf8);
std::string narrow(std::wstring_view units);

// `path` made absolute and put in the extended-length form ("\\?\C:\...", "\\?\UNC\server\..."),
// which no length limit applies to; empty on failure (last_error() says why).
std::wstring extended_path(std::string_view path);

}  // namespace qd::platform::win32
