#pragma once
// The drive list's rules that need no system, open to the tests.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How long the drive list waits for a drive's space and label: a dead network share or a
// spinning-up optical drive must not hold back the others.
inline constexpr std::chrono::milliseconds kDriveAnswerLimit{2500};

// The volumes of `drives` (letter and drive type known) in their order, each drive's space and
// label asked by `ask` on a worker of its own, all of them at once. A drive whose worker has not
// answered within `limit` is listed with its letter and kind only; its worker is left to finish
// on its own. Blocking for at most about `limit`.
std::vector<Volume> volumes_within(const std::vector<DriveFacts>& drives, std::function<void(DriveFacts&)> ask,
                                   std::chrono::milliseconds limit);

}  // namespace qd::platform::win32_impl
