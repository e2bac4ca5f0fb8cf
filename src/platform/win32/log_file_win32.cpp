#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/win32/wide.h"

namespace qd::platform {

namespace {

bool is_folder_path(const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates `folder` and its missing parents; an existing folder is fine.
bool make_folder(const std::wstring& folder) {
    if (is_folder_path(folder)) return true;
    std::size_t cut = folder.find_last_of(L"\\/");
    if (cut != std::wstring::npos && cut > 0) {
        const std::wstring parent = folder.substr(0, cut);
        // A drive root ("C:") or a share root needs no creating.
        if (!(parent.size() == 2 && parent[1] == L':') && !parent.ends_with(L"\\") && !make_folder(parent))
            return false;
    }
    if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
    return GetLastError() == ERROR_ALREADY_EXISTS && is_folder_path(folder);
}

}  // namespace

LogAppend append_log(std::string_view line, std::uint64_t rotate_bytes) {
    LogAppend out;
    const std::wstring folder = win32::wide(log_folder());
    if (!make_folder(folder)) {
        out.failure = LogAppend::Failure::Folder;
        return out;
    }
    const std::wstring live = folder + L"\\quendrile.log";

    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(live.c_str(), GetFileExInfoStandard, &data)) {
        const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        if (size > rotate_bytes) {
            const std::wstring old = folder + L"\\quendrile.log.old";
            if (!MoveFileExW(live.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) out.rotate_error = last_error();
        }
    }

    HANDLE h = CreateFileW(live.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        out.failure = LogAppend::Failure::Open;
        out.error = last_error();
        return out;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size() - done, 1u << 30));
        if (!WriteFile(h, line.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
            out.failure = LogAppend::Failure::Write;
            out.error = last_error();
            break;
        }
        done += wrote;
    }
    CloseHandle(h);
    return out;
}

std::string local_time_text() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return buf;
}

}  // namespace qd::platform
