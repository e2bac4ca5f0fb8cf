// The drive letters, A to Z, with their kind, label and the space the calling user may use.

#include "platform/win32/volumes_win32.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/wtf8.h"

namespace qd::platform {

namespace win32_impl {

// Every unlisted type, including DRIVE_UNKNOWN and DRIVE_NO_ROOT_DIR, maps to Other.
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
    // With no zero unit, find gives npos, and substr then keeps the whole buffer.
    const std::size_t end = buffer.find(u'\0');
    return wtf8_for_display(to_wtf8(buffer.substr(0, end)));
}

// Space is copied only when both total and free are known. A label is kept only then, and never
// for a network drive, even when one is supplied.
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

// Each drive is handed to a detached thread along with its own copy of that drive's facts. The
// shared Answers and `ask` are kept alive by shared_ptr, so a late worker still writes into live
// memory after this call has returned.
std::vector<Volume> volumes_within(const std::vector<DriveFacts>& drives, std::function<void(DriveFacts&)> ask,
                                   std::chrono::milliseconds limit) {
    // Shared with the workers, which may outlive this call.
    struct Answers {
        std::mutex lock;
        std::condition_variable done;
        std::vector<std::optional<DriveFacts>> facts;
        std::size_t pending = 0;
    };
    auto answers = std::make_shared<Answers>();
    answers->facts.resize(drives.size());
    answers->pending = drives.size();
    auto shared_ask = std::make_shared<std::function<void(DriveFacts&)>>(std::move(ask));
    for (std::size_t i = 0; i < drives.size(); ++i) {
        std::thread([answers, shared_ask, i, facts = drives[i]]() mutable {
            // A throwing `ask` clears every answer, so that drive is listed bare rather than half
            // filled.
            try {
                (*shared_ask)(facts);
            } catch (...) {
                facts.total.reset();
                facts.free.reset();
                facts.label.reset();
            }
            std::lock_guard lock(answers->lock);
            answers->facts[i] = std::move(facts);
            // Only the last worker to finish wakes the waiting call.
            if (--answers->pending == 0) answers->done.notify_all();
        }).detach();
    }
    std::vector<Volume> out;
    std::unique_lock lock(answers->lock);
    // Returns when every worker has answered or when `limit` has passed. The lock stays held while
    // the results are copied, so a late worker cannot write a slot mid-copy, and its answer is
    // then ignored.
    answers->done.wait_for(lock, limit, [&] { return answers->pending == 0; });
    // An unanswered slot falls back to the input facts, which carry only the letter and the drive
    // type.
    for (std::size_t i = 0; i < drives.size(); ++i) out.push_back(drive_volume(answers->facts[i] ? *answers->facts[i] : drives[i]));
    return out;
}

}  // namespace win32_impl

using namespace win32_impl;

namespace {

// Space first, then (not for network drives) the label, as the system answers them for `facts`.
void ask_drive(DriveFacts& facts) {
    const wchar_t root[] = {static_cast<wchar_t>(facts.letter), L':', L'\\', L'\0'};
    {
        ULARGE_INTEGER available{}, total{};
        // Both figures as the calling user sees them (quotas applied).
        if (GetDiskFreeSpaceExW(root, &available, &total, nullptr)) {
            facts.free = available.QuadPart;
            facts.total = total.QuadPart;
            // The label is asked for only after space was known, matching what drive_volume keeps.
            if (facts.drive_type != DRIVE_REMOTE) {
                std::u16string name(MAX_PATH + 1, u'\0');
                if (GetVolumeInformationW(root, reinterpret_cast<wchar_t*>(name.data()), MAX_PATH + 1, nullptr,
                                          nullptr, nullptr, nullptr, 0))
                    facts.label = label_text(name);
            }
        }
    }
}

}  // namespace

// Bits 0 to 25 of the mask stand for A to Z. For example, a mask of 0b1100 yields C and D.
std::vector<Volume> list_volumes() {
    std::vector<DriveFacts> drives;
    const DWORD mask = GetLogicalDrives();
    for (int bit = 0; bit < 26; ++bit) {
        if (!(mask & (1u << bit))) continue;
        DriveFacts facts;
        facts.letter = static_cast<char>('A' + bit);
        const wchar_t root[] = {static_cast<wchar_t>(L'A' + bit), L':', L'\\', L'\0'};
        facts.drive_type = GetDriveTypeW(root);
        drives.push_back(facts);
    }
    return volumes_within(drives, ask_drive, kDriveAnswerLimit);
}

// Always an empty list.
std::vector<UnmountedVolume> list_unmounted_ntfs() { return {}; }

}  // namespace qd::platform
