#pragma once
// Windows-only parts of removing and renaming, open to the tests.

#include <windows.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace qd::platform::win32_impl {

// The native rename request for `new_name` relative to the folder `root`, never replacing.
std::vector<std::uint8_t> rename_information(HANDLE root, std::u16string_view new_name);

}  // namespace qd::platform::win32_impl
