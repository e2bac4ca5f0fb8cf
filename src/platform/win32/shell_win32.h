#pragma once
// Windows shell parts open to the tests: the texts of COM errors, and the arguments handed to
// Explorer and to the Properties sheet, built apart from the calls so they are checked without
// starting either.

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/shell.h"

namespace qd::platform::win32_impl {

// The message of an HRESULT: the description the failing COM call recorded, if any, else the
// system's text for the code, trailing white space removed; the code as 0x and eight upper-case
// hexadecimal digits where the system has no text for it.
std::string com_error_message(HRESULT hr);

// Explorer's argument for an item: a folder in double quotes (the folder opens), a file as
// /select, and the file in double quotes (its folder opens with it selected). Double quotes in
// the path are dropped (no Windows path holds one) so the argument stays one argument; a path in
// the \\?\ form is given in its plain form, which Explorer understands.
std::wstring explorer_argument(std::string_view path, ItemKind kind);

// The whole command line: Explorer's own path quoted, then the argument as it is.
std::wstring explorer_command_line(std::wstring_view explorer, std::wstring_view argument);

// What SHObjectProperties is asked for an item: the kind of object (a file-system path) and it.
struct PropertiesCall {
    DWORD object_type = 0;
    std::wstring object;
};
PropertiesCall properties_call(std::string_view path);

}  // namespace qd::platform::win32_impl
