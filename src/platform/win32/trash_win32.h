#pragma once
// The Recycle Bin's decisions that need no system, open to the tests.

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>

namespace qd::platform::win32_impl {

// The shell file operation's flags: no question asked, to the bin, a warning only where an item
// would be destroyed instead of recycled, stop at the first failure.
inline constexpr DWORD kRecycleFlags = 0x10 /*FOF_NOCONFIRMATION*/ | 0x40 /*FOF_ALLOWUNDO*/ |
                                       0x4000 /*FOF_WANTNUKEWARNING*/ | 0x80000 /*FOFX_RECYCLEONDELETE*/ |
                                       0x100000 /*FOFX_EARLYFAILURE*/;

// The older shell operation, for systems without a working file operation object: to the bin,
// without progress, questions or error dialogs, except the warning before an item would be
// destroyed instead of recycled, which is never done silently.
inline constexpr FILEOP_FLAGS kFallbackFlags =
    FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT | FOF_WANTNUKEWARNING;

// The steps of a delete through the file operation object.
enum class RecycleStep { Create, SetFlags, ParseItem, DeleteItem, Perform };

// Whether a failure at `step` means the system has no working file operation object, so nothing
// was done yet and the older operation may take over.
bool falls_back(RecycleStep step, HRESULT hr) noexcept;

// The list the older operation takes: the path, then two NULs.
std::wstring double_nul_list(std::wstring_view path);

// The text for a result of the older operation (its own codes, or a Win32 code).
std::string shell_operation_error(int code);

// Whether the drive type of a volume gives it a Recycle Bin: fixed drives only.
bool drive_has_recycle_bin(UINT drive_type) noexcept;

// The path the shell is handed for an item at `plain` (a path without the \\?\ prefix): the
// path itself while it fits MAX_PATH, which every shell takes; longer, the short (8.3) form of
// its folder followed by the item's own name, when the volume keeps short names and that fits
// (the bin records the name, so the item keeps its long name when restored); otherwise the path
// as it is, which the shell of a long-path-aware program takes where long paths are switched
// on. `short_parent` is what GetShortPathNameW gives for the extended form of the folder, or
// empty.
std::wstring shell_path(std::wstring_view plain, std::wstring_view short_parent);

}  // namespace qd::platform::win32_impl

namespace qd::platform::win32 {

// The window that owns the dialogs the shell shows during a Recycle Bin delete (the
// destroy-instead warning, a file-in-use question), so they come up in front of it and block
// it; null for none. The desktop host sets it when its window exists and clears it when the
// window goes. Any thread.
void set_recycle_owner(HWND owner) noexcept;

}  // namespace qd::platform::win32
