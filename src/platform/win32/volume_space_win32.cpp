/*
 * Answers space questions only for paths that are a volume's own root, whether a drive letter or a
 * folder where a volume is mounted; any other path gets nothing. The free figure is what the
 * calling user may take. The reserved figure is free space kept from that user, for example by
 * quotas. The list of system-owned items is given only at such a root.
 */
#include <windows.h>

#include <array>
#include <string>

#include "platform/volume_space.h"
#include "platform/win32/wide.h"

namespace qd::platform {

namespace {

// The drive root or mounted volume's folder that holds `path`, with its trailing backslash.
std::wstring volume_path_of(const std::wstring& path) {
    // Sized from the path plus MAX_PATH, so the mount point of a long path still fits.
    std::wstring out(path.size() + MAX_PATH + 2, L'\0');
    if (!GetVolumePathNameW(path.c_str(), out.data(), static_cast<DWORD>(out.size()))) return {};
    out.resize(wcslen(out.c_str()));
    return out;
}

// Ends the path in a backslash and turns each '/' into '\', so "D:/data" becomes "D:\data\". An
// empty path stays empty.
std::wstring with_separator(std::wstring p) {
    if (!p.empty() && p.back() != L'\\' && p.back() != L'/') p += L'\\';
    for (wchar_t& c : p)
        if (c == L'/') c = L'\\';
    return p;
}

// Compares case-insensitively with the path's own mount point, so "d:\" matches "D:\", while an
// ordinary folder such as "D:\x\" does not.
bool is_volume_root(const std::wstring& p) {
    const std::wstring root = volume_path_of(p);
    return !root.empty() && CompareStringOrdinal(root.c_str(), -1, p.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

std::optional<VolumeSpace> volume_root_space(std::string_view path) {
    const std::wstring p = with_separator(win32::wide(path));
    if (!is_volume_root(p)) return std::nullopt;
    ULARGE_INTEGER available{}, total{}, all_free{};
    // As the calling user sees them: quotas applied to what is free for them.
    if (!GetDiskFreeSpaceExW(p.c_str(), &available, &total, &all_free)) return std::nullopt;
    VolumeSpace s;
    s.total = total.QuadPart;
    s.free = available.QuadPart;
    // `min` keeps both differences from wrapping below zero. With total 100, all-free 40 and
    // available 30, used is 60 and reserved is 10.
    s.used = total.QuadPart - std::min(total.QuadPart, all_free.QuadPart);
    s.reserved = all_free.QuadPart - std::min(all_free.QuadPart, available.QuadPart);
    return s;
}

std::vector<SystemItem> system_items_at(std::string_view root) {
    // Returns an empty list for any path that is not a volume root.
    if (!is_volume_root(with_separator(win32::wide(root)))) return {};
    return {
        {"hiberfil.sys", "Hibernation file: turn off hibernation to remove it"},
        {"pagefile.sys", "Page file: Windows' virtual memory; its size is set under Advanced system settings"},
        {"swapfile.sys", "Swap file of apps from the Store: Windows keeps it beside the page file"},
        {"System Volume Information",
         "Restore points and the volume's own data: System Protection sets how much they may take"},
    };
}

}  // namespace qd::platform
