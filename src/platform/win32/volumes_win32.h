#pragma once
// The drive list's rules that need no system, open to the tests.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/volumes.h"

namespace qd::platform::win32_impl {

// The kind of a drive from its drive type.
DriveKind drive_kind_of(UINT drive_type) noexcept;

// A volume label from its zero-filled buffer: up to the first zero unit (the whole buffer when
// there is none), each unpaired surrogate shown as U+FFFD.
std::string label_text(std::u16string_view buffer);

// What the system said of one drive letter. Space is asked first; the label only when space was
// known and the drive is not a network drive.
struct DriveFacts {
    char letter = 'C';
    UINT drive_type = DRIVE_UNKNOWN;
    std::optional<std::uint64_t> total, free;
    std::optional<std::string> label;  // absent when not asked or when the query failed
};
Volume drive_volume(const DriveFacts& facts);

}  // namespace qd::platform::win32_impl
