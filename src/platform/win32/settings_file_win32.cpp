/*
 * Stores settings under %APPDATA%\Quendrile. Reading loads a whole file. Replacing writes a
 * randomly named temporary file in the same folder, flushes it, then renames it over the target,
 * so readers see either the old bytes or the new ones. is_missing_file lets callers tell absent
 * settings apart from real failures.
 */
#include <windows.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/random.h"
#include "platform/settings_file.h"
#include "platform/win32/wide.h"

namespace qd::platform {

namespace {

// A backslash is added only when base does not already end in a separator; an empty base yields
// tail alone.
std::wstring join(std::wstring base, std::wstring_view tail) {
    if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
    base += tail;
    return base;
}

bool make_folders(const std::wstring& path) {
    // Starting at 3 skips a drive root such as C:\; for C:\a\b it creates C:\a, then C:\a\b, and
    // folders that already exist count as success.
    for (std::size_t at = 3; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != L'\\' && path[at] != L'/') continue;
        const std::wstring part = path.substr(0, at);
        if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return true;
}

}  // namespace

std::string settings_folder() {
    const DWORD need = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
    if (need == 0) return {};
    std::wstring value(need, L'\0');
    const DWORD n = GetEnvironmentVariableW(L"APPDATA", value.data(), need);
    // The first call returned the size including the terminator; n at or above it means the
    // variable grew between the calls.
    if (n == 0 || n >= need) return {};
    value.resize(n);
    return win32::narrow(join(value, L"Quendrile"));
}

std::expected<std::string, SysError> read_settings_file(std::string_view folder, std::string_view name) {
    const std::wstring path = join(win32::wide(folder), win32::wide(name));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    std::string out;
    std::array<char, 8192> buf;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
            const SysError e = last_error();
            CloseHandle(h);
            return std::unexpected(e);
        }
        if (got == 0) break;
        out.append(buf.data(), got);
    }
    CloseHandle(h);
    return out;
}

std::expected<void, SysError> replace_settings_file(std::string_view folder, std::string_view name,
                                                    std::string_view bytes) {
    const std::wstring dir = win32::wide(folder);
    if (!make_folders(dir)) return std::unexpected(last_error());
    // Eight random bytes give sixteen hex digits in a name like .name.tmp-…; CREATE_NEW fails
    // rather than reuse an existing file.
    std::array<unsigned char, 8> r{};
    if (!fill_random(r)) return std::unexpected(SysError{ERROR_GEN_FAILURE});
    std::wstring tmp = join(dir, L".") + win32::wide(name) + L".tmp-";
    for (const unsigned char c : r) {
        tmp += L"0123456789abcdef"[c >> 4];
        tmp += L"0123456789abcdef"[c & 15];
    }
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    // The error is captured before CloseHandle and DeleteFileW can change it; the temporary file
    // is removed and the target stays untouched.
    const auto fail = [&]() -> std::expected<void, SysError> {
        const SysError e = last_error();
        CloseHandle(h);
        DeleteFileW(tmp.c_str());
        return std::unexpected(e);
    };
    for (std::size_t done = 0; done < bytes.size();) {
        DWORD wrote = 0;
        // Chunks of at most 1 MiB keep the count within a DWORD, and a short write resumes from
        // done.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) return fail();
        done += wrote;
    }
    // The data is flushed before the rename, so the file renamed into place already holds the new
    // bytes on disk.
    if (!FlushFileBuffers(h)) return fail();
    CloseHandle(h);
    const std::wstring target = join(dir, win32::wide(name));
    if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const SysError e = last_error();
        DeleteFileW(tmp.c_str());
        return std::unexpected(e);
    }
    return {};
}

bool is_missing_file(SysError e) { return e.code == ERROR_FILE_NOT_FOUND || e.code == ERROR_PATH_NOT_FOUND; }

}  // namespace qd::platform
