#pragma once
// The registry form of the menu entry, open to the tests.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace qd::platform::win32_impl {

// The program path inside a command written by expected_command: the text between its first two
// double quotes; absent when the command has no such part.
std::optional<std::string> program_of_command(std::string_view command);

// The icon value of an entry for the program at `exe`: the path in double quotes, then ",0".
std::string icon_value(std::string_view exe);

// A registry value as text: REG_SZ and REG_EXPAND_SZ as written (not expanded), REG_MULTI_SZ its
// strings joined by line feeds; trailing NULs dropped. Absent for any other type.
std::optional<std::u16string> registry_text(DWORD type, std::u16string_view data);

}  // namespace qd::platform::win32_impl
