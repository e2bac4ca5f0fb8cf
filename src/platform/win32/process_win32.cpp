/*
 * Process-wide Windows services: arguments taken from the wide command line, console attachment
 * and binary standard streams, and stop requests. A Ctrl+C or console close sets a manual-reset
 * event that StopRequests::wait watches; a second event lets wake end a wait early. Both events
 * are globals shared with the console handler, so only one StopRequests should exist at a time,
 * and waits see stops only while it lives. The file also covers opening a URL, restarting the
 * program elevated and reading the current folder.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>

#include "platform/command_line.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/win32/wide.h"
#include "platform/wtf8.h"

namespace qd::platform {

// argc and argv are ignored; the list is rebuilt from the wide command line, with the program's
// own name first. If parsing fails, the result is an empty list.
std::vector<std::string> program_arguments(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* wargs = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wargs) return out;
    for (int i = 0; i < n; ++i) out.push_back(win32::narrow(wargs[i]));
    LocalFree(wargs);
    return out;
}

void attach_console() {
    // Redirected or inherited handles (a pipe, a file, Wine's terminal) are used as they are.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // The parent's console is borrowed only when there is no usable stdout handle.
    if (out && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN) return;
    // Started without a console parent, for example from Explorer, the streams are left as they
    // are.
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    FILE* f = nullptr;
    freopen_s(&f, "CONOUT$", "w", stdout);
    freopen_s(&f, "CONOUT$", "w", stderr);
}

// GetConsoleMode fails for pipes and files, so only a real console counts.
bool stderr_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void binary_std_streams() {
    // Buffered output is flushed before the switch so it is written under the old mode; binary
    // mode stops CRLF translation on both streams.
    std::fflush(stdout);
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

// Errors such as an empty drive go back to the caller instead of raising a system dialog; the OR
// keeps the other mode flags.
void fail_quietly_on_missing_media() { SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS); }

namespace {

HANDLE g_stop_event = nullptr;
HANDLE g_wake_event = nullptr;

// The handler runs on a thread the system creates; returning TRUE keeps the default handler, which
// ends the process, from running for these events.
BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (g_stop_event) SetEvent(g_stop_event);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

StopRequests::StopRequests() {
    // Both events are manual-reset and start unset: once set, they stay set for every later wait.
    g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_wake_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequests::~StopRequests() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    if (g_stop_event) CloseHandle(g_stop_event);
    if (g_wake_event) CloseHandle(g_wake_event);
    g_stop_event = g_wake_event = nullptr;
}

bool StopRequests::wait(int ms) {
    if (!g_stop_event) {
        Sleep(static_cast<DWORD>(ms));
        return false;
    }
    if (!g_wake_event) return WaitForSingleObject(g_stop_event, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
    // The wake event stays set, so later waits end at once too.
    const HANDLE both[2] = {g_wake_event, g_stop_event};
    // If both events are set, the lower index, wake, is reported, so the call returns false. A
    // timeout also returns false.
    return WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(ms)) == WAIT_OBJECT_0 + 1;
}

void StopRequests::wake() {
    if (g_wake_event) SetEvent(g_wake_event);
}

std::expected<void, std::string> open_in_browser(std::string_view url) {
    const std::wstring w = win32::wide(url);
    const auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW signals failure with a value of 32 or less; the message comes from last_error,
    // not from that value.
    if (rc <= 32) return std::unexpected(error_text(last_error()));
    return {};
}

std::expected<void, std::string> start_elevated_copy(const std::vector<std::string>& args) {
    const auto failed = [](SysError e) {
        if (e.code == ERROR_CANCELLED)
            return std::string("Quendrile was not restarted: running as administrator was not allowed.");
        return "Quendrile could not be restarted as administrator: " + error_text(e);
    };
    // 32768 wide characters covers the longest extended path; a count equal to the buffer size
    // means the name was cut off.
    std::wstring exe(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    // failed turns ERROR_CANCELLED, the answer when the user declines the elevation prompt, into
    // its own message.
    if (n == 0 || n >= exe.size()) return std::unexpected(failed(last_error()));
    exe.resize(n);
    std::string line;
    for (const std::string& a : args) {
        if (!line.empty()) line += ' ';
        line += quote_command_line_argument(a);
    }
    const std::wstring parameters = win32::wide(line);
    // The shell's verbs may run through COM objects: this thread takes part for the call.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The process handle back means the call returns only once the copy exists.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = exe.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    const BOOL ok = ShellExecuteExW(&info);
    // The error is captured before CoUninitialize can overwrite it.
    const SysError error = last_error();
    // CoUninitialize runs only when this call's initialisation succeeded; a thread already in
    // another apartment makes the call anyway without balancing it.
    if (SUCCEEDED(com)) CoUninitialize();
    if (!ok) return std::unexpected(failed(error));
    // The handle is closed without waiting for the new copy to finish.
    if (info.hProcess) CloseHandle(info.hProcess);
    return {};
}

std::string current_folder() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
        if (n == 0) return {};
        // On success n excludes the terminator; when the buffer is too small, n is the size needed
        // including it. A 300-character folder gives 301 against 260, then 300 on the retry. The
        // loop repeats in case the folder changes between calls.
        if (n < buf.size()) {
            buf.resize(n);
            return win32::narrow(buf);
        }
        buf.resize(n);  // n counts the terminating zero when the buffer is too small
    }
}

// No limit on open files is reported on Windows.
std::optional<std::size_t> open_file_limit() noexcept { return std::nullopt; }

std::string name_for_display(std::string_view name) { return wtf8_for_display(name); }

}  // namespace qd::platform
