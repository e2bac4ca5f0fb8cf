// The drive letters, A to Z, with their kind, label and the space the calling user may use.

#include "platform/win32/volumes_win32.h"

#include "platform/wtf8.h"

namespace qd::platform {

namespace win32_impl {

DriveKind drive_kind_of(UINT drive_type) noexcept {
    switch (drive_type) {
        case DRIVE_REMOVABLE: return DriveKind::Removable;
        case DRIVE_FIXED: return DriveKind::Fixed;
        case DRIVE_REMOTE: return DriveKind::Network;
        case DRIVE_CDROM: return DriveKind::Optical;
        case DRIVE_RAMDISK: return DriveKind::Ram;
        default: return DriveKind::Other;
    }
}

std::string label_text(std::u16string_view buffer) {
    const std::size_t end = buffer.find(u'\0');
    return wtf8_for_display(to_wtf8(buffer.substr(0, end)));
}

Volume drive_volume(const DriveFacts& facts) {
    Volume v;
    v.root = std::string(1, facts.letter) + ":\\";
    v.kind = drive_kind_of(facts.drive_type);
    if (facts.total && facts.free) {
        v.total = facts.total;
        v.free = facts.free;
        if (facts.label && v.kind != DriveKind::Network) v.label = *facts.label;
    }
    return v;
}

}  // namespace win32_impl

using namespace win32_impl;

std::vector<Volume> list_volumes() {
    std::vector<Volume> out;
    const DWORD mask = GetLogicalDrives();
    for (int bit = 0; bit < 26; ++bit) {
        if (!(mask & (1u << bit))) continue;
        DriveFacts facts;
        facts.letter = static_cast<char>('A' + bit);
        const wchar_t root[] = {static_cast<wchar_t>(L'A' + bit), L':', L'\\', L'\0'};
        facts.drive_type = GetDriveTypeW(root);
        ULARGE_INTEGER available{}, total{};
        // Both figures as the calling user sees them (quotas applied).
        if (GetDiskFreeSpaceExW(root, &available, &total, nullptr)) {
            facts.free = available.QuadPart;
            facts.total = total.QuadPart;
            if (facts.drive_type != DRIVE_REMOTE) {
                std::u16string name(MAX_PATH + 1, u'\0');
                if (GetVolumeInformationW(root, reinterpret_cast<wchar_t*>(name.data()), MAX_PATH + 1, nullptr,
                                          nullptr, nullptr, nullptr, 0))
                    facts.label = label_text(name);
            }
        }
        out.push_back(drive_volume(facts));
    }
    return out;
}

}  // namespace qd::platform
