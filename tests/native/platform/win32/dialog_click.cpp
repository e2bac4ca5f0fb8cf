// Test helper: waits for a top-level dialog with the given title, prints the texts of its
// controls one a line, then presses the button with the given text (as a user's click does).
//   dialog_click TITLE BUTTON [SECONDS]
// Exits 0 once the button was pressed; 1 when no such dialog or button came in time.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring wide(const char* s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    return w;
}

std::string utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    return s;
}

// A control's text as the user reads it: without the & that marks its access key.
std::wstring text_of(HWND hwnd) {
    wchar_t buf[2048];
    const int n = GetWindowTextW(hwnd, buf, 2048);
    std::wstring out;
    for (int i = 0; i < n; ++i)
        if (buf[i] != L'&' || (i + 1 < n && buf[i + 1] == L'&' && ++i)) out.push_back(buf[i]);
    return out;
}

struct Search {
    std::wstring title;
    HWND found = nullptr;
};

BOOL CALLBACK find_dialog(HWND hwnd, LPARAM lp) {
    auto* s = reinterpret_cast<Search*>(lp);
    wchar_t cls[64];
    GetClassNameW(hwnd, cls, 64);
    if (IsWindowVisible(hwnd) && std::wstring(cls) == L"#32770" && text_of(hwnd) == s->title) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK collect(HWND hwnd, LPARAM lp) {
    reinterpret_cast<std::vector<HWND>*>(lp)->push_back(hwnd);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: dialog_click TITLE BUTTON [SECONDS]\n", stderr);
        return 2;
    }
    Search search{wide(argv[1])};
    const std::wstring button = wide(argv[2]);
    const DWORD limit = (argc > 3 ? static_cast<DWORD>(std::atoi(argv[3])) : 30) * 1000;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < limit) {
        search.found = nullptr;
        EnumWindows(find_dialog, reinterpret_cast<LPARAM>(&search));
        if (search.found) {
            std::vector<HWND> children;
            EnumChildWindows(search.found, collect, reinterpret_cast<LPARAM>(&children));
            HWND target = nullptr;
            std::string texts;
            for (HWND child : children) {
                const std::wstring t = text_of(child);
                if (!t.empty()) texts += utf8(t) + "\n";
                wchar_t cls[64];
                GetClassNameW(child, cls, 64);
                if (!target && _wcsicmp(cls, L"Button") == 0 && t == button) target = child;
            }
            if (target) {
                std::fputs(texts.c_str(), stdout);
                std::fflush(stdout);
                // The button's own click, as the dialog gets it from the mouse.
                PostMessageW(target, BM_CLICK, 0, 0);
                return 0;
            }
        }
        Sleep(100);
    }
    std::fprintf(stderr, "no dialog \"%s\" with a button \"%s\"\n", argv[1], argv[2]);
    return 1;
}
