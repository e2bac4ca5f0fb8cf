#include "host/webview2/runtime_dialog.h"

#include <windows.h>
// windows.h first: the rest build on its types.
#include <commctrl.h>

#include <iterator>

namespace qd::host {

namespace {

constexpr int kIconResource = 32512;
constexpr int kOpenInBrowser = 1001, kGetRuntime = 1002;

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

struct Context {
    const std::function<void(const std::string&)>* open;
};

HRESULT CALLBACK on_event(HWND hwnd, UINT msg, WPARAM wp, LPARAM, LONG_PTR data) {
    auto* context = reinterpret_cast<Context*>(data);
    switch (msg) {
        case TDN_CREATED:
            // Owned by nothing, it must come to the front by itself (the start allowed it).
            SetForegroundWindow(hwnd);
            return S_OK;
        case TDN_BUTTON_CLICKED:
            if (static_cast<int>(wp) == kGetRuntime) {
                (*context->open)(std::string(kWebView2DownloadPage));
                return S_FALSE;  // stays up
            }
            return S_OK;
        default: return S_OK;
    }
}

}  // namespace

RuntimeChoice ask_about_missing_runtime(const std::function<void(const std::string& url)>& open) {
    // Version 6 of the common controls (the manifest asks for it) is where the task dialog lives.
    HMODULE controls = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!controls) return RuntimeChoice::NoDialog;
    auto task_dialog = reinterpret_cast<TaskDialogIndirectFn>(
        reinterpret_cast<void*>(GetProcAddress(controls, "TaskDialogIndirect")));
    if (!task_dialog) {
        FreeLibrary(controls);
        return RuntimeChoice::NoDialog;
    }

    const TASKDIALOG_BUTTON buttons[] = {
        {kOpenInBrowser, L"Open in my browser"},
        {kGetRuntime, L"Get the runtime"},
    };
    Context context{&open};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = nullptr;
    config.hInstance = GetModuleHandleW(nullptr);
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
    config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
    config.pszWindowTitle = L"Quendrile";
    config.pszMainIcon = MAKEINTRESOURCEW(kIconResource);
    config.pszMainInstruction = L"Quendrile's window needs the WebView2 runtime";
    config.pszContent =
        L"The Microsoft Edge WebView2 runtime, which shows Quendrile's window, is not installed on this "
        L"computer. Quendrile can show the same page in your browser instead, or you can get the runtime "
        L"from Microsoft and start Quendrile again.";
    config.cButtons = static_cast<UINT>(std::size(buttons));
    config.pButtons = buttons;
    config.nDefaultButton = kOpenInBrowser;
    config.pfCallback = on_event;
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&context);

    int pressed = 0;
    const HRESULT hr = task_dialog(&config, &pressed, nullptr, nullptr);
    FreeLibrary(controls);
    if (FAILED(hr)) return RuntimeChoice::NoDialog;
    if (pressed == kOpenInBrowser) return RuntimeChoice::Browser;
    if (pressed == IDCLOSE || pressed == IDCANCEL) return RuntimeChoice::Close;
    // No button at all: the dialog never came up (a session without a desktop to show it on).
    return RuntimeChoice::NoDialog;
}

}  // namespace qd::host
