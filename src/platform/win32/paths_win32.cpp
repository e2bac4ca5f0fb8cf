#include <windows.h>
// windows.h first: the rest build on its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/paths.h"
#include "platform/win32/wide.h"

namespace qd::platform {

namespace {

// The temporary-files folder: GetTempPath2W where the system has it (it gives processes running
// as SYSTEM a folder of their own), GetTempPathW otherwise.
std::wstring temp_folder() {
    using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
    static const auto get_temp_path2 = reinterpret_cast<GetTempPath2>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = get_temp_path2 ? get_temp_path2(MAX_PATH + 2, buf) : GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return L"C:\\Windows\\Temp";
    return std::wstring(buf, n);
}

std::wstring join(std::wstring base, std::wstring_view tail) {
    if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
    base += tail;
    return base;
}

// The user's local application-data folder as the shell knows it (redirected or moved folders
// included); empty when the shell cannot say.
std::wstring known_local_app_data() {
    PWSTR path = nullptr;
    std::wstring out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path)) && path) out = path;
    CoTaskMemFree(path);
    return out;
}

}  // namespace

std::string log_folder() {
    // The LOCALAPPDATA a process was given is this same folder, unless whoever started it pointed
    // it elsewhere on purpose; a start with a cleared environment (a scheduler, a service
    // launcher) still finds the folder through the shell. Read afresh each time: the
    // environment may change while the program runs.
    const DWORD need = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    if (need > 0) {
        std::wstring value(need, L'\0');
        const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), need);
        if (n > 0 && n < need) {
            value.resize(n);
            return win32::narrow(join(value, L"Quendrile"));
        }
    }
    if (std::wstring known = known_local_app_data(); !known.empty()) return win32::narrow(join(known, L"Quendrile"));
    return win32::narrow(join(temp_folder(), L"Quendrile"));
}

std::string data_folder() { return log_folder(); }

// The temporary-files folder on Windows belongs to the user (it is under the profile), unlike
// the shared /tmp of POSIX systems.
bool log_folder_is_shared(const std::string&) { return false; }

PathStyle native_path_style() { return PathStyle::Windows; }

std::expected<std::string, SysError> executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::unexpected(last_error());
        if (n < buf.size()) {
            buf.resize(n);
            // A path handed over in the extended-length form is shown and stored without it.
            if (buf.starts_with(L"\\\\?\\UNC\\")) buf = L"\\\\" + buf.substr(8);
            else if (buf.starts_with(L"\\\\?\\")) buf = buf.substr(4);
            return win32::narrow(buf);
        }
        if (buf.size() >= 32768) return std::unexpected(SysError{ERROR_INSUFFICIENT_BUFFER});
        buf.resize(buf.size() * 2);
    }
}

}  // namespace qd::platform
