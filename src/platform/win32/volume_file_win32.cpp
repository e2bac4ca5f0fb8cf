// Volume images read by offset through one handle (overlapped offsets, no shared position).
// Raw volumes (\\.\C:) need reads aligned to their sectors and an elevated process; images
// have no such rule.

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <string>

#include "platform/volume_file.h"
#include "platform/win32/wide.h"

namespace qd::platform {

namespace {

// Owns the handle it is given and closes it when destroyed. Each read names its offset in its own
// OVERLAPPED structure, so reads never depend on or move a shared file position.
class WinVolumeFile final : public VolumeFile {
public:
    WinVolumeFile(HANDLE h, std::uint64_t size) : h_(h), size_(size) {}
    ~WinVolumeFile() override { CloseHandle(h_); }

    // Returns how many bytes landed in `out`. The count can be short or zero at the end of the
    // data, and it is zero when the request starts past the end.
    std::expected<std::size_t, SysError> read_at(std::uint64_t offset, std::span<std::byte> out) override {
        // A raw volume takes only whole sectors at sector offsets: anything else goes through a
        // bounce buffer of whole 4 KiB units (a multiple of every sector size).
        if (offset % kUnit == 0 && out.size() % kUnit == 0 && reinterpret_cast<std::uintptr_t>(out.data()) % kUnit == 0)
            return read_direct(offset, out);
        // Widens the request to whole units. For example, offset 5000 and 100 bytes give first
        // 4096 and last (5000+100+4095)/4096*4096 = 8192, so one 4096-byte unit is read and 904
        // bytes of it are skipped.
        const std::uint64_t first = offset / kUnit * kUnit;
        const std::uint64_t last = (offset + out.size() + kUnit - 1) / kUnit * kUnit;
        // Aligned to kUnit, so the buffer's address meets the same rule that the offset and length
        // now meet.
        std::byte* bounce = static_cast<std::byte*>(_aligned_malloc(static_cast<std::size_t>(last - first), kUnit));
        if (!bounce) return std::unexpected(SysError{ERROR_NOT_ENOUGH_MEMORY});
        auto got = read_direct(first, std::span<std::byte>(bounce, static_cast<std::size_t>(last - first)));
        std::size_t n = 0;
        // The read must reach past the skipped prefix, or none of the requested range exists and
        // zero is returned. A short read near the end copies only what came back.
        if (got && *got > offset - first) {
            n = std::min<std::size_t>(out.size(), *got - static_cast<std::size_t>(offset - first));
            std::memcpy(out.data(), bounce + (offset - first), n);
        }
        // Freed before either outcome is reported, so the bounce buffer is released on success and
        // failure alike.
        _aligned_free(bounce);
        if (!got) return std::unexpected(got.error());
        return n;
    }
    std::uint64_t size() const override { return size_; }

private:
    // 4096 is a multiple of the usual 512- and 4096-byte sectors, so one unit serves every raw
    // volume.
    static constexpr std::size_t kUnit = 4096;

    // Loops until `out` is full, advancing the offset by what each call returned. It stops without
    // error at end of data (ERROR_HANDLE_EOF or a zero-byte read), and returns the partial count.
    std::expected<std::size_t, SysError> read_direct(std::uint64_t offset, std::span<std::byte> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            OVERLAPPED ov{};
            const std::uint64_t at = offset + done;
            // The 64-bit offset is split into the low and high DWORDs that OVERLAPPED holds.
            ov.Offset = static_cast<DWORD>(at);
            ov.OffsetHigh = static_cast<DWORD>(at >> 32);
            // ReadFile takes a DWORD count, so each call asks for at most 1 GiB.
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, std::size_t{1} << 30));
            DWORD got = 0;
            if (!ReadFile(h_, out.data() + done, want, &got, &ov)) {
                const DWORD e = GetLastError();
                if (e == ERROR_HANDLE_EOF) break;
                return std::unexpected(SysError{static_cast<int>(e)});
            }
            if (got == 0) break;
            done += got;
        }
        return done;
    }

    HANDLE h_;
    std::uint64_t size_;
};

}  // namespace

// Opens the image or raw volume for reading only and shares every access mode, so other programs
// keep using it.
std::expected<std::unique_ptr<VolumeFile>, SysError> open_volume_file(std::string_view path) {
    const std::wstring full = win32::extended_path(path);
    if (full.empty()) return std::unexpected(last_error());
    HANDLE h = CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    // A failed information query is not treated as an error; only a confirmed directory is
    // refused.
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return std::unexpected(SysError{ERROR_DIRECTORY});
    }
    std::uint64_t size = 0;
    LARGE_INTEGER li{};
    // GetFileSizeEx gives an image's size. When it fails, the disk length query is tried instead,
    // and when both fail the size stays 0.
    if (GetFileSizeEx(h, &li)) {
        size = static_cast<std::uint64_t>(li.QuadPart);
    } else {
        GET_LENGTH_INFORMATION len{};
        DWORD got = 0;
        if (DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &got, nullptr))
            size = static_cast<std::uint64_t>(len.Length.QuadPart);
    }
    return std::make_unique<WinVolumeFile>(h, size);
}

// Accepts exactly a letter, a colon and one slash of either kind. `| 0x20` lowercases the letter
// for the range test and `& ~0x20` uppercases it, so "d:/" gives "\\.\D:". Both "C:" and "C:\dir"
// give nothing.
std::optional<std::string> volume_device_of(std::string_view folder) {
    const bool letter = folder.size() == 3 && ((folder[0] | 0x20) >= 'a' && (folder[0] | 0x20) <= 'z');
    if (!letter || folder[1] != ':' || (folder[2] != '\\' && folder[2] != '/')) return std::nullopt;
    return std::string("\\\\.\\") + static_cast<char>(folder[0] & ~0x20) + ":";
}

// GetVolumePathNameW writes the mount point with a trailing backslash, and the string is cut at
// its terminator. Only lettered roots such as "C:\" survive the check below.
std::optional<std::string> volume_root_of(std::string_view folder) {
    const std::wstring path = win32::wide(folder);
    std::wstring root(MAX_PATH + 1, L'\0');
    if (path.empty() || !GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return std::nullopt;
    root.resize(wcslen(root.c_str()));
    // A drive by its letter; a share or a volume mounted in a folder has no such device.
    std::string out = win32::narrow(root);
    if (!volume_device_of(out)) return std::nullopt;
    return out;
}

// True only for a folder on a lettered fixed or removable NTFS volume whose raw device refuses
// this process with access denied. An open that succeeds, any other error, or any failed query
// gives false.
bool file_table_needs_elevation(std::string_view folder) {
    const std::optional<std::string> volume = volume_root_of(folder);
    if (!volume) return false;
    // volume_root_of already returned only roots that have a device, so `*device` below is set.
    const std::optional<std::string> device = volume_device_of(*volume);
    const std::wstring root = win32::wide(*volume);
    const UINT type = GetDriveTypeW(root.c_str());
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) return false;
    wchar_t fs[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH + 1)) return false;
    // The file system name must be exactly "NTFS"; any other name, in any case, gives false.
    if (std::wstring_view(fs) != L"NTFS") return false;
    const std::wstring raw = win32::wide(*device);
    HANDLE h = CreateFileW(raw.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    // Read directly after CreateFileW, before any other call can change the last error.
    return GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace qd::platform
