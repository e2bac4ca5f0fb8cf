// The Recycle Bin through the shell's file operation object, on a thread of its own with a
// single-threaded apartment; where the system has no working file operation object the older
// shell operation takes over with the same meaning.

#include "platform/win32/trash_win32.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/trash.h"
#include "platform/win32/item_path_win32.h"
#include "platform/win32/shell_win32.h"
#include "platform/win32/wide.h"
#include "platform/wtf8.h"

namespace qd::platform {

namespace win32_impl {

bool falls_back(RecycleStep step, HRESULT hr) noexcept {
    if (step == RecycleStep::Create)
        return hr == REGDB_E_CLASSNOTREG || hr == E_NOINTERFACE || hr == CLASS_E_CLASSNOTAVAILABLE || hr == E_NOTIMPL;
    // Nothing is deleted before the operations are performed, and an object that does not
    // implement them has done nothing either.
    return hr == E_NOTIMPL;
}

std::wstring double_nul_list(std::wstring_view path) {
    std::wstring out(path);
    out.push_back(L'\0');
    out.push_back(L'\0');
    return out;
}

std::string shell_operation_error(int code) {
    // The older operation answers codes of its own in this range, which are not Win32 codes.
    const bool own = (code >= 0x71 && code <= 0x88) || code == 0xB7 || code == 0x402 || code == 0x10000 ||
                     code == 0x10074;
    if (!own) return error_text(SysError{code});
    char text[96];
    std::snprintf(text, sizeof text, "The shell could not move the item to the Recycle Bin (code 0x%X)", code);
    return text;
}

bool drive_has_recycle_bin(UINT drive_type) noexcept { return drive_type == DRIVE_FIXED; }

std::wstring shell_path(std::wstring_view plain, std::wstring_view short_parent) {
    if (plain.size() < MAX_PATH) return std::wstring(plain);
    const std::size_t slash = plain.find_last_of(L'\\');
    std::wstring_view folder = short_parent;
    // Shares keep no short names to rely on.
    if (slash == std::wstring_view::npos || folder.starts_with(L"\\\\?\\UNC\\")) return std::wstring(plain);
    if (folder.starts_with(L"\\\\?\\")) folder.remove_prefix(4);
    while (!folder.empty() && folder.back() == L'\\') folder.remove_suffix(1);
    std::wstring shorter = std::wstring(folder) + std::wstring(plain.substr(slash));
    if (!folder.empty() && shorter.size() < MAX_PATH) return shorter;
    return std::wstring(plain);
}

}  // namespace win32_impl

namespace win32 {

namespace {
std::atomic<HWND> g_recycle_owner{nullptr};
}

void set_recycle_owner(HWND owner) noexcept { g_recycle_owner = owner; }

}  // namespace win32

using namespace win32_impl;

namespace {

using win32::wide;

// Releases a COM object at the end of a scope.
template <class T>
struct Com {
    T* p = nullptr;
    ~Com() {
        if (p) p->Release();
    }
};

struct Outcome {
    bool fall_back = false;
    bool aborted = false;  // the user cancelled: nothing is reported, nothing counts as moved
    std::optional<std::string> error;
};

Outcome recycle_with_file_operation(const std::wstring& path, HWND owner) {
    Outcome out;
    const auto failed = [&](RecycleStep step, HRESULT hr) {
        out.fall_back = falls_back(step, hr);
        out.error = com_error_message(hr);
        return out;
    };
    Com<IFileOperation> op;
    HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&op.p));
    if (FAILED(hr) || !op.p) return failed(RecycleStep::Create, FAILED(hr) ? hr : E_POINTER);
    if (FAILED(hr = op.p->SetOperationFlags(kRecycleFlags))) return failed(RecycleStep::SetFlags, hr);
    // The shell's own questions (the warning before an item would be destroyed instead of
    // recycled) then sit in front of the window, which waits for them.
    if (owner && FAILED(hr = op.p->SetOwnerWindow(owner))) return failed(RecycleStep::SetFlags, hr);
    Com<IShellItem> item;
    hr = SHCreateItemFromParsingName(path.c_str(), nullptr, IID_PPV_ARGS(&item.p));
    if (FAILED(hr) || !item.p) return failed(RecycleStep::ParseItem, FAILED(hr) ? hr : E_POINTER);
    if (FAILED(hr = op.p->DeleteItem(item.p, nullptr))) return failed(RecycleStep::DeleteItem, hr);
    // A user who answers the shell's question with Cancel ends the operation without a failure;
    // PerformOperations may then even report success or ERROR_CANCELLED as an HRESULT.
    BOOL aborted = FALSE;
    hr = op.p->PerformOperations();
    if (SUCCEEDED(op.p->GetAnyOperationsAborted(&aborted)) && aborted) {
        out.aborted = true;
        return out;
    }
    if (FAILED(hr)) return failed(RecycleStep::Perform, hr);
    return out;
}

std::optional<std::string> recycle_with_shell_operation(const std::wstring& path) {
    const std::wstring from = double_nul_list(path);
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = kFallbackFlags;
    const int rc = SHFileOperationW(&op);
    if (rc != 0) return shell_operation_error(rc);
    return std::nullopt;
}

// The whole delete on the calling thread, inside its own apartment.
Outcome recycle_here(const std::wstring& path, HWND owner) {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(init)) return Outcome{false, false, com_error_message(init)};
    Outcome out = recycle_with_file_operation(path, owner);
    if (out.error && out.fall_back) out.error = recycle_with_shell_operation(path);
    CoUninitialize();
    return out;
}

// The form of the held item's path that the shell parses.
std::wstring path_for_shell(const std::wstring& extended) {
    const std::wstring plain = plain_form(extended);
    std::wstring short_parent;
    if (plain.size() >= MAX_PATH) {
        const std::wstring folder = extended.substr(0, extended.find_last_of(L'\\'));
        const DWORD need = GetShortPathNameW(folder.c_str(), nullptr, 0);
        if (need > 0) {
            short_parent.resize(need);
            const DWORD n = GetShortPathNameW(folder.c_str(), short_parent.data(), need);
            short_parent.resize(n < need ? n : 0);
        }
    }
    return shell_path(plain, short_parent);
}

// What `path` names now, against the item open as `h`.
enum class AtPath { Same, Nothing, Other };
AtPath what_is_at(const std::wstring& path, HANDLE h) {
    Handle check(CreateFileW(extended_form(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!check.valid()) {
        const DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? AtPath::Nothing : AtPath::Other;
    }
    return identity_of(check.get()) == identity_of(h) ? AtPath::Same : AtPath::Other;
}

class ShellTrash final : public Trash {
public:
    bool has_recycle_bin(std::string_view path) override {
        const std::wstring w = wide(path);
        std::vector<wchar_t> volume(0x8000);
        if (!GetVolumePathNameW(w.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) return false;
        return drive_has_recycle_bin(GetDriveTypeW(volume.data()));
    }

    std::expected<void, RecycleError> recycle_item(OpenItem& item, std::uint64_t) override {
        if (!item.parent.valid()) return std::unexpected(RecycleError{true, {}});
        // The shell takes a path, so the item is held open while it works: the path handed over
        // is the one the system gives for that very handle, and afterwards the handle tells
        // whether it was this item that went to the bin.
        auto held = open_relative(reinterpret_cast<HANDLE>(item.parent.native()), from_wtf8(item.name),
                                  FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN_REPARSE_POINT);
        if (!held) {
            if (means_changed(held.error())) return std::unexpected(RecycleError{true, {}});
            return std::unexpected(RecycleError{false, error_text(nt::to_error(held.error()))});
        }
        if (auto same = check_item(item); !same) {
            if (same.error().changed) return std::unexpected(RecycleError{true, {}});
            return std::unexpected(RecycleError{false, error_text(same.error().error)});
        }
        if (item.kind == EntryKind::Folder && identity_of(held->get()) != item.identity)
            return std::unexpected(RecycleError{true, {}});
        auto before = final_path(held->get());
        if (!before) return std::unexpected(RecycleError{false, error_text(SysError{static_cast<int>(before.error())})});
        const std::wstring w = path_for_shell(*before);
        const HWND owner = win32::g_recycle_owner.load();
        Outcome outcome;
        // An apartment and whatever the shell keeps per thread belong to a thread that does
        // nothing else and ends with the delete.
        std::thread t([&] {
            try {
                outcome = recycle_here(w, owner);
            } catch (...) {
                outcome.error = com_error_message(E_FAIL);
            }
        });
        t.join();
        if (outcome.error) return std::unexpected(RecycleError{false, std::move(*outcome.error)});
        // Cancelled: the caller finds the item where it was and answers "not deleted".
        if (outcome.aborted) return {};
        // The held item now has another path (in the bin): it is what moved. Where the system
        // still gives its old path (Wine does after a move), the path tells: the item still
        // there means nothing moved (a dialog cancelled), which the caller sees as it is; nothing
        // there, that it left; anything else there, that the path was taken over in between.
        auto after = final_path(held->get());
        if (after && *after != *before) return {};
        if (what_is_at(plain_form(*before), held->get()) == AtPath::Other) return std::unexpected(RecycleError{true, {}});
        return {};
    }
};

}  // namespace

Trash& desktop_trash() {
    static ShellTrash trash;
    return trash;
}

}  // namespace qd::platform
