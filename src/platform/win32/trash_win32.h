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

}  // namespace qd::platform::win32_impl
