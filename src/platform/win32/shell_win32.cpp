// Explorer and the Properties sheet: Explorer is started from the Windows folder by its full path
// with one argument and no window of its own; the sheet is asked of the shell on the calling
// (window) thread, owned by that thread's window.

#include "platform/win32/shell_win32.h"

#include <oleauto.h>
#include <shlobj.h>

#include <cstdio>
#include <vector>

#include "platform/errors.h"
#include "platform/win32/item_path_win32.h"
#include "platform/win32/wide.h"
#include "platform/wtf8.h"

namespace qd::platform {

namespace win32_impl {

namespace {

using win32::wide;

// System texts for the user: shown, so a lone surrogate shows as U+FFFD.
std::string shown(std::wstring_view w) { return wtf8_for_display(win32::narrow(w)); }

std::wstring trimmed(std::wstring s) {
    while (!s.empty() && (s.back() == L' ' || s.back() == L'\r' || s.back() == L'\n' || s.back() == L'\t'))
        s.pop_back();
    return s;
}

}  // namespace

std::string com_error_message(HRESULT hr) {
    std::wstring text;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        if (SUCCEEDED(info->GetDescription(&description)) && description) {
            text = trimmed(std::wstring(description, SysStringLen(description)));
            SysFreeString(description);
        }
        info->Release();
    }
    if (text.empty()) {
        wchar_t* buf = nullptr;
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                           FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                       nullptr);
        if (n && buf) text = trimmed(std::wstring(buf, n));
        if (buf) LocalFree(buf);
    }
    if (!text.empty()) return shown(text);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return code;
}

std::wstring explorer_argument(std::string_view path, ItemKind kind) {
    std::wstring p;
    for (wchar_t c : plain_form(wide(path)))
        if (c != L'"') p.push_back(c);
    const std::wstring quoted = L"\"" + p + L"\"";
    return kind == ItemKind::Folder ? quoted : L"/select," + quoted;
}

std::wstring explorer_command_line(std::wstring_view explorer, std::wstring_view argument) {
    return L"\"" + std::wstring(explorer) + L"\" " + std::wstring(argument);
}

PropertiesCall properties_call(std::string_view path) { return PropertiesCall{SHOP_FILEPATH, plain_form(wide(path))}; }

}  // namespace win32_impl

using namespace win32_impl;

namespace {

// Explorer from the Windows folder, never whatever "explorer.exe" a search would find first.
std::wstring explorer_program() {
    std::vector<wchar_t> dir(MAX_PATH);
    UINT n = GetWindowsDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n >= dir.size()) {
        dir.resize(n + 1);
        n = GetWindowsDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    }
    std::wstring out(dir.data(), n);
    if (!out.empty() && out.back() != L'\\') out.push_back(L'\\');
    return out + L"explorer.exe";
}

// A visible top-level window of the calling thread (the program's window, on its thread).
HWND thread_window() {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND w, LPARAM out) -> BOOL {
            if (!IsWindowVisible(w) || GetWindow(w, GW_OWNER)) return TRUE;
            *reinterpret_cast<HWND*>(out) = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

class ShellFileManager final : public FileManager {
public:
    std::expected<void, std::string> reveal(std::string_view path, ItemKind kind) override {
        const std::wstring program = explorer_program();
        std::wstring command = explorer_command_line(program, explorer_argument(path, kind));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &si, &pi))
            return std::unexpected(error_text(last_error()));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return {};
    }

    std::expected<void, std::string> show_properties(std::string_view path) override {
        const PropertiesCall call = properties_call(path);
        if (!SHObjectProperties(thread_window(), call.object_type, call.object.c_str(), nullptr))
            return std::unexpected(std::string("the shell could not open the Properties sheet"));
        return {};
    }
};

}  // namespace

FileManager& desktop_file_manager() {
    static ShellFileManager fm;
    return fm;
}

}  // namespace qd::platform
