#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/fs.h"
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

// Read access only serves the look at the last byte; a file we may only append to still takes
// the line. Appending (no FILE_WRITE_DATA) puts every write at the end, whoever else appends.
HANDLE open_live(const std::wstring& live, bool& readable) {
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    readable = true;
    HANDLE h = CreateFileW(live.c_str(), FILE_APPEND_DATA | FILE_READ_DATA, kShare, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        readable = false;
        h = CreateFileW(live.c_str(), FILE_APPEND_DATA, kShare, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return h;
}

// Whether the file stops inside a line: a piece a full disk cut off, in this copy or another.
bool ends_mid_line(HANDLE h) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size) || size.QuadPart == 0) return false;
    OVERLAPPED at{};
    const std::uint64_t last = static_cast<std::uint64_t>(size.QuadPart) - 1;
    at.Offset = static_cast<DWORD>(last);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    char c = '\n';
    DWORD got = 0;
    return ReadFile(h, &c, 1, &got, &at) && got == 1 && c != '\n';
}

// One WriteFile: the bytes it took, or nothing with the error left in GetLastError.
std::optional<DWORD> write_once(HANDLE h, std::string_view data) {
    DWORD wrote = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr)) return std::nullopt;
    return wrote;
}

}  // namespace

LogAppend append_log(std::span<const std::string> lines, std::uint64_t rotate_bytes) {
    LogAppend out;
    const std::wstring folder = win32::wide(log_folder());
    if (!make_folder(folder)) {
        out.failure = LogAppend::Failure::Folder;
        out.error = last_error();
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

    bool readable = false;
    HANDLE h = open_live(live, readable);
    if (h == INVALID_HANDLE_VALUE) {
        out.failure = LogAppend::Failure::Open;
        out.error = last_error();
        return out;
    }
    bool mid_line = readable && ends_mid_line(h);
    std::string joined;
    for (const std::string& line : lines) {
        std::string_view text = line;
        if (mid_line) {
            joined = '\n' + line;
            text = joined;
        }
        const std::optional<DWORD> wrote = write_once(h, text);
        if (wrote && *wrote == text.size()) {
            ++out.written;
            mid_line = false;
            continue;
        }
        out.failure = LogAppend::Failure::Write;
        out.error = last_error();
        if (wrote && *wrote > 0) {
            // Cut short: close the piece; the write that does it also tells why.
            const std::optional<DWORD> closed = write_once(h, "\n");
            out.error = closed && *closed == 1 ? SysError{ERROR_DISK_FULL} : last_error();
        }
        break;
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

std::string local_date_text(std::int64_t ms) {
    if (ms == kNoTime) return "an unknown date";
    // 100 ns ticks since 1601.
    constexpr std::int64_t kEpochTicks = 116444736000000000LL;
    const std::int64_t ticks = ms * 10000 + kEpochTicks;
    if (ms < 0 && ticks < 0) return "an unknown date";
    FILETIME ft{static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xffffffffu),
                static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
    SYSTEMTIME utc, local;
    if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        return "an unknown date";
    wchar_t date[96], time[96];
    if (GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &local, nullptr, date, 96, nullptr) == 0 ||
        GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, TIME_NOSECONDS, &local, nullptr, time, 96) == 0)
        return "an unknown date";
    return win32::narrow(std::wstring(date) + L" " + time);
}

}  // namespace qd::platform
