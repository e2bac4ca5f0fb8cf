/*
 * Hosts the program's page in a WebView2 control inside one top-level Win32 window and runs that
 * window's message loop. create loads the loader DLL from the program's folder and checks that a
 * runtime is installed. run then makes the window and starts the environment asynchronously, and
 * on_environment and on_controller chain the controller, settings, handlers and first navigation.
 * Impl is the state they all share. Other threads reach the window thread through post, which
 * queues closures and wakes the loop with a private message; timers, file dialogs, events and
 * replies all take that path, and page messages pass through TaskbarDispatcher to the program's
 * Dispatcher.
 */
#include "host/webview2/webview2_host.h"

#include <windows.h>
// windows.h first: the rest build on its types.
#include <dwmapi.h>
#include <objbase.h>
#include <shlwapi.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <WebView2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "host/webview2/bridge.h"
#include "log/log.h"
#include "platform/win32/trash_win32.h"
#include "platform/wtf8.h"

// MinGW-w64 knows an interface's id only when it is declared for __uuidof.
__CRT_UUID_DECL(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 0x4e8a3389, 0xc9d8, 0x4bd2, 0xb6, 0xb5,
                0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d)
__CRT_UUID_DECL(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 0x6c4819f3, 0xc9b7, 0x4260, 0x81, 0x27,
                0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c)
__CRT_UUID_DECL(ICoreWebView2WebMessageReceivedEventHandler, 0x57213f19, 0x00e6, 0x49fa, 0x8e, 0x07, 0x89, 0x8e, 0xa0,
                0x1e, 0xcb, 0xd2)
__CRT_UUID_DECL(ICoreWebView2WebResourceRequestedEventHandler, 0xab00b74c, 0x15f1, 0x4646, 0x80, 0xe8, 0xe7, 0x63,
                0x41, 0xd2, 0x5d, 0x71)
__CRT_UUID_DECL(ICoreWebView2NavigationStartingEventHandler, 0x9adbe429, 0xf36d, 0x432b, 0x9d, 0xdc, 0xf8, 0x88, 0x1f,
                0xbd, 0x76, 0xe3)
__CRT_UUID_DECL(ICoreWebView2NewWindowRequestedEventHandler, 0xd4c185fe, 0xc81c, 0x4989, 0x97, 0xaf, 0x2d, 0x3f, 0xa7,
                0xab, 0x56, 0x51)
__CRT_UUID_DECL(ICoreWebView2ProcessFailedEventHandler, 0x79e0aea4, 0x990b, 0x42d9, 0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b,
                0xc7, 0xf1)
__CRT_UUID_DECL(ICoreWebView2Settings3, 0xfdb5ab74, 0xaf33, 0x4854, 0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba)
__CRT_UUID_DECL(ICoreWebView2Controller2, 0xc979903e, 0xd4ca, 0x4228, 0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab)

namespace qd::host {

namespace {

using Microsoft::WRL::ComPtr;

// Registered once per process; a second registration is accepted because create_window ignores
// ERROR_CLASS_ALREADY_EXISTS.
constexpr wchar_t kWindowClass[] = L"QuendrileMainWindow";
// Private message telling the window thread to drain the task queue; values from WM_APP up are
// left to the application, so it cannot clash with system messages.
constexpr UINT kRunTasks = WM_APP + 1;
// The same resource id the missing-runtime dialog uses; here it is loaded from the program's own
// module for the class icon and both window icon sizes.
constexpr int kIconResource = 32512;
// DWMWA_USE_IMMERSIVE_DARK_MODE, which older SDK headers lack.
constexpr DWORD kDarkModeAttribute = 20;

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// Converts to UTF-16 units and copies them into a wstring, which holds 16-bit units on Windows;
// WTF-8 keeps unpaired surrogates, so such strings survive the trip.
std::wstring wide(std::string_view utf8) {
    std::u16string units = platform::from_wtf8(utf8);
    return std::wstring(units.begin(), units.end());
}

// A null pointer gives an empty string, so callers can pass COM out-strings that were never
// filled. The cast relies on wchar_t and char16_t both being 16-bit units on Windows.
std::string narrow(const wchar_t* text) {
    if (!text) return {};
    std::u16string_view units(reinterpret_cast<const char16_t*>(text), wcslen(text));
    return platform::to_wtf8(units);
}

// A COM-allocated string, freed with the task allocator.
struct CoString {
    // Filled through put() by a COM getter and released by the destructor; it stays null when the
    // getter fails, and CoTaskMemFree does nothing with null.
    LPWSTR text = nullptr;
    CoString() = default;
    // Copying is deleted so exactly one object frees the string.
    CoString(const CoString&) = delete;
    CoString& operator=(const CoString&) = delete;
    ~CoString() { CoTaskMemFree(text); }
    LPWSTR* put() { return &text; }
};

// Asks the system message table for the code's text, trims its tail and appends the code in hex.
// With no text found, the result is just "error 0x…".
std::string hresult_text(HRESULT hr) {
    wchar_t* buffer = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the buffer, so the pointer's
    // address is passed cast to LPWSTR and the buffer is released with LocalFree below.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text = n ? narrow(buffer) : std::string();
    if (buffer) LocalFree(buffer);
    // Trims one character at a time; a text made only of newlines, spaces and periods ends up
    // empty and falls back to the bare code.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    char code[32];
    // %08lX pads to eight hex digits and prints the unsigned bit pattern, so E_FAIL appears as
    // 0x80004005.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return text.empty() ? std::string("error ") + code : text + " (" + code + ")";
}

// One completion or event handler: a COM object around a callable. The web view holds a
// reference while it may call it.
template <class Interface, class... Args>
class Handler final : public Interface {
public:
    explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
    // The object starts with one reference, which Attach takes over without adding another.
    // Callers hand .Get() to the registration call, which adds its own reference, and the
    // temporary ComPtr drops its reference at the end of the full expression.
    static ComPtr<Interface> make(std::function<HRESULT(Args...)> fn) {
        ComPtr<Interface> p;
        p.Attach(new Handler(std::move(fn)));
        return p;
    }

    // Answers only IUnknown and the one handler interface; both give the same pointer because
    // Handler derives from Interface alone.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Interface))) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count is atomic, so AddRef and Release may come from different threads without losing
    // updates.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // Deletes itself when the last reference goes, which also destroys the stored callable and
    // whatever it captured.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    // Passes the interface's arguments unchanged to the stored callable and gives its HRESULT back
    // to the web view.
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    // Starts at 1 for the reference make hands to its ComPtr.
    std::atomic<ULONG> refs_{1};
    std::function<HRESULT(Args...)> fn_;
};

using EnvironmentDone = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>;
using ControllerDone = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                               ICoreWebView2Controller*>;
using MessageReceived = Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebMessageReceivedEventArgs*>;
using ResourceRequested = Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting = Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                   ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2NewWindowRequestedEventArgs*>;
using ProcessFailed = Handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                              ICoreWebView2ProcessFailedEventArgs*>;

// Whether the user chose dark mode for apps; light when the setting is not there.
bool apps_use_dark_theme() {
    // The value is 0 for dark apps and 1 for light; a missing key or a non-DWORD value returns
    // false, meaning light.
    DWORD light = 1, size = sizeof light;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
        return false;
    return light == 0;
}

// Runs at window creation and again on each ImmersiveColorSet change, so the title bar follows the
// user's choice while the program runs.
void apply_frame_theme(HWND hwnd) {
    const BOOL dark = apps_use_dark_theme() ? TRUE : FALSE;
    // Not every Windows version knows the attribute; the frame then stays light.
    (void)DwmSetWindowAttribute(hwnd, kDarkModeAttribute, &dark, sizeof dark);
}

// The outer size of a window whose client area is `width` × `height` logical pixels at `dpi`.
SIZE outer_size(int width, int height, UINT dpi, DWORD style, DWORD ex_style) {
    // Scales the logical size to physical pixels at the given DPI, then adds frame and title bar
    // at that same DPI; 800 × 600 at 144 dpi gives a 1200 × 900 client area before the frame is
    // added.
    RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
           MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, dpi);
    return {r.right - r.left, r.bottom - r.top};
}

// The Window the rest of the program sees for the main window; it holds only the handle and is
// destroyed in WM_DESTROY while the handle is still valid.
class MainWindow final : public Window {
public:
    explicit MainWindow(HWND hwnd) : hwnd_(hwnd) {}
    Status unminimize() override {
        // Restores only a minimized window, so a maximized one keeps its size.
        if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
        return {};
    }
    Status show() override {
        ShowWindow(hwnd_, SW_SHOW);
        return {};
    }
    Status set_focus() override {
        // The copy that was started last allowed this process to come forward; without that the
        // system only flashes the taskbar button.
        if (!SetForegroundWindow(hwnd_)) return std::unexpected(std::string("the window may not take the foreground"));
        SetFocus(hwnd_);
        return {};
    }
    Status set_title(std::string_view title) override {
        // SetWindowTextW reports failure with a zero return and GetLastError, which is turned into
        // an HRESULT for the message text.
        if (!SetWindowTextW(hwnd_, wide(title).c_str())) return std::unexpected(hresult_text(HRESULT_FROM_WIN32(GetLastError())));
        return {};
    }

private:
    HWND hwnd_;
};

}  // namespace

// State shared by the window procedure, the web view's handlers and the public methods. Plain
// fields are used from the window thread, by messages and by posted tasks. The task queue,
// tasks_window and the timer map are guarded by their mutexes, and started and stop_requested are
// atomic because other threads read them.
struct WebView2Host::Impl {
    WebView2Options options;
    // The Content-Security-Policy sent with every served response; it is built once in create.
    std::string csp;
    // The loader DLL's handle; the destructor frees it after releasing the environment.
    HMODULE loader = nullptr;
    CreateEnvironmentFn create_environment = nullptr;
    // True only when CoInitializeEx succeeded, so CoUninitialize in the destructor balances
    // exactly that call.
    bool com_initialized = false;
    DWORD thread_id = 0;

    // The program's command table; page messages reach it through taskbar_dispatcher.
    Dispatcher* dispatcher = nullptr;
    std::unique_ptr<Dispatcher> taskbar_dispatcher;
    // Borrowed from run; on_controller reads on_setup from it after the first successful start.
    const Hooks* hooks = nullptr;
    HWND hwnd = nullptr;
    std::unique_ptr<MainWindow> main_window;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    // Holds no error while all goes well; fail stores the error text here, and run returns it once
    // the loop ends.
    Status failure;
    // Set while a web view that died is being made anew: the page is reloaded, nothing else
    // of the first start runs again.
    bool recreating = false;
    // The taskbar button's progress during a scan; usable once the shell says the button exists.
    UINT taskbar_created = 0;
    // Null until TaskbarButtonCreated arrives and again after WM_DESTROY; show_scan_state does
    // nothing while it is null.
    ComPtr<ITaskbarList3> taskbar;
    // Scans and rescans whose answers have not yet been handled on the window thread; the button
    // clears only when this reaches zero, so overlapping scans share one indicator.
    int scans_running = 0;
    // Set once the first page load has begun and the window is shown; emit refuses events until
    // then.
    std::atomic<bool> started{false};
    // Set by stop from any thread; run and start_timer check it so nothing new begins after a
    // stop.
    std::atomic<bool> stop_requested{false};

    // Tasks for the window thread; `open` while the window can take them.
    std::mutex tasks_lock;
    // Filled by post from any thread and emptied in a single swap by run_tasks on the window
    // thread.
    std::deque<std::function<void()>> tasks;
    // Null before the window exists and after WM_DESTROY. post wakes the loop only while it is
    // set, and create_window wakes it for anything queued earlier.
    HWND tasks_window = nullptr;

    // Running timers, by the id the window's timer carries; set and killed on the window thread.
    struct Timer {
        // Called on each WM_TIMER; a false return ends the timer.
        TimerTick tick;
        // Set when the timer ends, so a tick or a pending SetTimer task that already holds this
        // Timer does nothing more.
        std::atomic<bool> ended{false};
    };
    std::mutex timers_lock;
    // Shared pointers let on_timer call tick outside the lock while end_timer removes the entry at
    // the same time.
    std::map<TimerId, std::shared_ptr<Timer>> timers;
    // Ids count up from 1, so 0 can mean no timer, as start_timer returns after a stop. The same
    // id serves as the Win32 timer id.
    TimerId last_timer = 0;
    void on_timer(TimerId id);
    void end_timer(TimerId id);

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    Status create_window();
    HRESULT on_environment(HRESULT hr, ICoreWebView2Environment* env);
    HRESULT on_controller(HRESULT hr, ICoreWebView2Controller* created);
    void configure_view();
    void serve_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
    void fail(std::string text);
    void run_tasks();
    void post(std::function<void()> task);
    void resize_view();
    void recreate_view(bool browser_gone);
    void show_scan_state(TBPFLAG state);
};

// The command table as the page reaches it, with the taskbar button following the scans: moving
// (without a known end) while a scan or rescan runs, cleared when it ends, red when it failed.
class TaskbarDispatcher final : public Dispatcher {
public:
    TaskbarDispatcher(Dispatcher& inner, WebView2Host::Impl& impl) : inner_(inner), impl_(impl) {}
    bool dispatch(std::string_view command, std::string_view args_json, ReplyFn reply) override;

private:
    Dispatcher& inner_;
    WebView2Host::Impl& impl_;
};

// Locks, appends and wakes the window thread. The message is posted only when the queue goes from
// empty to one task, because one kRunTasks drains everything queued before run_tasks swaps the
// queue out. Without a window the task waits, and create_window posts the message when the window
// opens.
void WebView2Host::Impl::post(std::function<void()> task) {
    std::lock_guard lock(tasks_lock);
    tasks.push_back(std::move(task));
    if (tasks_window && tasks.size() == 1) PostMessageW(tasks_window, kRunTasks, 0, 0);
}

// Swaps out the whole queue under the lock and runs it unlocked, so a task may call post itself.
// Such a task lands in the now-empty queue, which posts a fresh kRunTasks.
void WebView2Host::Impl::run_tasks() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(tasks_lock);
        batch.swap(tasks);
    }
    for (auto& task : batch) task();
}

// Stores the error and destroys the window. WM_DESTROY then posts the quit message, so run's loop
// ends and returns this error. Before the window exists only the error is kept.
void WebView2Host::Impl::fail(std::string text) {
    failure = std::unexpected(std::move(text));
    if (hwnd) DestroyWindow(hwnd);
}

// Gives the web view the whole client area; runs once the controller exists and on every WM_SIZE.
void WebView2Host::Impl::resize_view() {
    if (!controller || !hwnd) return;
    RECT client{};
    GetClientRect(hwnd, &client);
    controller->put_Bounds(client);
}

// Sets the taskbar button's progress state. The error state is drawn with a bar, so it is set to
// full, 1 of 1.
void WebView2Host::Impl::show_scan_state(TBPFLAG state) {
    if (!taskbar || !hwnd) return;
    taskbar->SetProgressState(hwnd, state);
    if (state == TBPF_ERROR) taskbar->SetProgressValue(hwnd, 1, 1);
}

// Watches only start_scan and rescan; every other command goes straight to the inner table with
// its reply untouched.
bool TaskbarDispatcher::dispatch(std::string_view command, std::string_view args_json, ReplyFn reply) {
    if (command != "start_scan" && command != "rescan") return inner_.dispatch(command, args_json, std::move(reply));
    // Called on the window thread; answers come from workers and go back to it.
    ++impl_.scans_running;
    impl_.show_scan_state(TBPF_INDETERMINATE);
    WebView2Host::Impl* impl = &impl_;
    // Wraps the reply. The answer may come from a worker, so the count is lowered in a task posted
    // to the window thread, and the original reply then runs on the answering thread with the same
    // answer.
    const bool known = inner_.dispatch(command, args_json, [impl, reply = std::move(reply)](Reply answer) {
        // A refusal (another operation runs) or a stop by the user is no failed scan.
        const bool failed = !answer && answer.error() != "BUSY" && answer.error() != "CANCELLED";
        impl->post([impl, failed] {
            // Only the last scan to finish sets the final state: with two running, the first
            // answer takes the count from 2 to 1 and returns early.
            if (--impl->scans_running > 0) return;
            impl->show_scan_state(failed ? TBPF_ERROR : TBPF_NOPROGRESS);
        });
        reply(std::move(answer));
    });
    // An unknown command undoes the count and clears the button at once.
    if (!known) {
        --impl_.scans_running;
        impl_.show_scan_state(TBPF_NOPROGRESS);
    }
    return known;
}

// Replaces a dead web view in the same window. A failed page reuses the environment and goes
// straight to on_environment. A lost browser process also drops the environment and starts a new
// one with the same user data folder. The recreating flag stops a second failure report from
// starting another round until on_controller clears it.
void WebView2Host::Impl::recreate_view(bool browser_gone) {
    if (!hwnd || recreating) return;
    log_line(LogLevel::Warn, browser_gone ? "the web view's browser process ended; starting it again"
                                          : "the web view's page process failed; loading the page again");
    recreating = true;
    // The old controller is closed before its pointers are released; on_controller fills them
    // again.
    if (controller) controller->Close();
    controller.Reset();
    view.Reset();
    if (browser_gone) {
        environment.Reset();
        const std::wstring data = options.user_data_folder;
        const HRESULT hr = create_environment(nullptr, data.empty() ? nullptr : data.c_str(), nullptr,
                                              EnvironmentDone::make([this](HRESULT result, ICoreWebView2Environment* env) {
                                                  return on_environment(result, env);
                                              }).Get());
        if (FAILED(hr)) fail("the web view runtime could not be started again: " + hresult_text(hr));
        return;
    }
    on_environment(S_OK, environment.Get());
}

// Finds Impl through the window's user data, which WM_NCCREATE fills from the pointer
// create_window passes as lpCreateParams. Messages arriving before that go to DefWindowProcW.
LRESULT CALLBACK WebView2Host::Impl::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        // Messages arrive before CreateWindowExW returns: the handle is known from here on.
        auto* impl = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        impl->hwnd = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
    }
    auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!impl) return DefWindowProcW(hwnd, msg, wp, lp);
    return impl->handle(msg, wp, lp);
}

LRESULT WebView2Host::Impl::handle(UINT msg, WPARAM wp, LPARAM lp) {
    // RegisterWindowMessageW returns an id only known at run time, so it cannot be a case label
    // and is tested first; the zero test skips the check until create_window has registered the
    // message.
    if (taskbar_created && msg == taskbar_created) {
        // (Again after Explorer restarts.)
        taskbar.Reset();
        ComPtr<ITaskbarList3> list;
        if (SUCCEEDED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&list))) &&
            SUCCEEDED(list->HrInit()))
            taskbar = list;
        // A scan that began before the button existed, or before Explorer restarted, shows its
        // state now.
        if (scans_running > 0) show_scan_state(TBPF_INDETERMINATE);
        return 0;
    }
    switch (msg) {
        case kRunTasks:
            run_tasks();
            return 0;
        case WM_TIMER:
            on_timer(static_cast<TimerId>(wp));
            return 0;
        // Stops the window from being dragged smaller than the minimum logical size, measured at
        // the window's current DPI and style.
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lp);
            const SIZE min = outer_size(options.min_width, options.min_height, GetDpiForWindow(hwnd),
                                        static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                                        static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
            info->ptMinTrackSize = {min.cx, min.cy};
            return 0;
        }
        case WM_DPICHANGED: {
            // The system suggests the rectangle that keeps the logical size on the new monitor.
            const auto* r = reinterpret_cast<const RECT*>(lp);
            SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            resize_view();
            return 0;
        // The controller is told of every move; break instead of return lets DefWindowProcW handle
        // the message too.
        case WM_MOVE:
        case WM_MOVING:
            if (controller) controller->NotifyParentWindowPositionChanged();
            break;
        // Focus given to the window is passed into the page.
        case WM_SETFOCUS:
            if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        // lParam names the changed setting; ImmersiveColorSet comes with a change of the light or
        // dark choice.
        case WM_SETTINGCHANGE:
            if (lp && wcscmp(reinterpret_cast<const wchar_t*>(lp), L"ImmersiveColorSet") == 0) apply_frame_theme(hwnd);
            break;
        // Closing goes through DestroyWindow so WM_DESTROY runs the teardown; stop reaches this
        // from other threads by posting WM_CLOSE.
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        // The order matters. tasks_window is cleared first, so post stops waking a dying window
        // and emit reports it closed. Timers are marked ended so a tick already holding one does
        // nothing. The controller is closed while the window still exists. hwnd is nulled so later
        // tasks see the window gone, and the quit message ends run's loop.
        case WM_DESTROY: {
            {
                std::lock_guard lock(tasks_lock);
                tasks_window = nullptr;
            }
            {
                // The window's timers go with it.
                std::lock_guard lock(timers_lock);
                for (auto& [id, timer] : timers) timer->ended = true;
                timers.clear();
            }
            // Clears the Recycle Bin owner set in create_window, so no shell prompt is parented to
            // a destroyed window.
            platform::win32::set_recycle_owner(nullptr);
            taskbar.Reset();
            main_window.reset();
            if (controller) controller->Close();
            controller.Reset();
            view.Reset();
            hwnd = nullptr;
            PostQuitMessage(0);
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Registers the class and creates the window with Impl as its creation parameter. It then sizes,
// centres and themes the window, which stays hidden until on_controller shows it. Setting
// tasks_window at the end lets tasks queued before the window existed run as soon as the loop
// starts.
Status WebView2Host::Impl::create_window() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return std::unexpected("the window class could not be registered: " +
                               hresult_text(HRESULT_FROM_WIN32(GetLastError())));

    // Registered before CreateWindowExW so handle() already knows the message when the shell sends
    // it.
    taskbar_created = RegisterWindowMessageW(L"TaskbarButtonCreated");
    const DWORD style = WS_OVERLAPPEDWINDOW, ex_style = 0;
    // CW_USEDEFAULT lets the system choose the monitor; the real size and place are set below,
    // once the window's DPI is known.
    hwnd = CreateWindowExW(ex_style, kWindowClass, wide(options.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (!hwnd) return std::unexpected("the window could not be created: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));

    // Sized for the monitor it opened on, centred in that monitor's work area.
    const UINT dpi = GetDpiForWindow(hwnd);
    const SIZE size = outer_size(options.width, options.height, dpi, style, ex_style);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    // Centres the window in the monitor's work area. A window wider than the area starts at its
    // left edge: a 1920-wide area and a 2000-wide window give a margin of -40, clamped to 0.
    const int x = work.left + std::max(0L, (work.right - work.left - size.cx) / 2);
    const int y = work.top + std::max(0L, (work.bottom - work.top - size.cy) / 2);
    SetWindowPos(hwnd, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);

    // The icon at the system's size for this monitor, for the title bar and the task switcher.
    const int big = GetSystemMetricsForDpi(SM_CXICON, dpi), small = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
    // A zero metric falls back to 32 pixels for the big icon and 16 for the small one.
    if (HANDLE icon = LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, big ? big : 32, big ? big : 32, 0))
        SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    if (HANDLE icon = LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, small ? small : 16,
                                 small ? small : 16, 0))
        SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    apply_frame_theme(hwnd);

    // Made once the window exists; find_window hands it out until WM_DESTROY resets it.
    main_window = std::make_unique<MainWindow>(hwnd);
    // The shell's questions during a Recycle Bin delete belong in front of this window.
    platform::win32::set_recycle_owner(hwnd);
    // Takes the same lock as post, so a concurrent task either sees tasks_window set and posts for
    // itself, or is already queued and is woken here.
    std::lock_guard lock(tasks_lock);
    tasks_window = hwnd;
    if (!tasks.empty()) PostMessageW(hwnd, kRunTasks, 0, 0);
    return {};
}

// Completion of an environment start from run or recreate_view. A failure goes to fail; otherwise
// a controller is requested for the window, unless the window closed in the meantime. It returns
// S_OK whatever happened, because errors travel through fail.
HRESULT WebView2Host::Impl::on_environment(HRESULT hr, ICoreWebView2Environment* env) {
    if (FAILED(hr) || !env) {
        // A success code with a null environment is reported as E_FAIL so the text still names an
        // error.
        fail("the web view runtime could not be started: " + hresult_text(FAILED(hr) ? hr : E_FAIL));
        return S_OK;
    }
    environment = env;
    if (!hwnd) return S_OK;
    hr = environment->CreateCoreWebView2Controller(
        hwnd, ControllerDone::make([this](HRESULT result, ICoreWebView2Controller* created) {
                  return on_controller(result, created);
              }).Get());
    if (FAILED(hr)) fail("the web view could not be created: " + hresult_text(hr));
    return S_OK;
}

// Second step of the start: keeps the controller and its view, sets them up, fills the window and
// loads the start page. On a recreate it only refocuses. On the first start it also marks the host
// started, shows and brings forward the window, and queues the setup hook.
HRESULT WebView2Host::Impl::on_controller(HRESULT hr, ICoreWebView2Controller* created) {
    if (FAILED(hr) || !created) {
        fail("the web view could not be created: " + hresult_text(FAILED(hr) ? hr : E_FAIL));
        return S_OK;
    }
    // The window closed while the controller was being made, so the controller is closed at once
    // and nothing is kept.
    if (!hwnd) {
        created->Close();
        return S_OK;
    }
    controller = created;
    hr = controller->get_CoreWebView2(&view);
    if (FAILED(hr) || !view) {
        fail("the web view could not be created: " + hresult_text(FAILED(hr) ? hr : E_FAIL));
        return S_OK;
    }
    configure_view();
    resize_view();
    // Widened one char at a time, so kStartPage must stay plain ASCII.
    view->Navigate(std::wstring(webview2::kStartPage.begin(), webview2::kStartPage.end()).c_str());
    if (recreating) {
        recreating = false;
        controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return S_OK;
    }

    started = true;
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd);
    controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    // Posted rather than called, so the hook runs from the task queue after this callback has
    // returned.
    if (hooks->on_setup) post(hooks->on_setup);
    return S_OK;
}

// Applies the settings and registers each event handler once per controller. Every registration
// writes to the same throwaway token, since no handler is removed here.
void WebView2Host::Impl::configure_view() {
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(&settings))) {
        // Scripts and web messages carry the bridge; host objects are switched off, leaving web
        // messages as the page's path to the program.
        settings->put_IsScriptEnabled(TRUE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_AreHostObjectsAllowed(FALSE);
        // The page has its own item menu; the browser's would offer back, reload and inspect.
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_AreDevToolsEnabled(options.developer_tools ? TRUE : FALSE);
        // Back, forward, reload, find, print and the developer tools' keys; kept in builds with
        // developer tools, where navigation away is stopped below anyway.
        ComPtr<ICoreWebView2Settings3> keys;
        if (SUCCEEDED(settings.As(&keys))) keys->put_AreBrowserAcceleratorKeysEnabled(options.developer_tools ? TRUE : FALSE);
    }
    // The window's background until the page paints, so no white flash in dark mode.
    ComPtr<ICoreWebView2Controller2> controller2;
    // Only in dark mode. COREWEBVIEW2_COLOR lists alpha first: opaque, with red, green and blue
    // each 0x20.
    if (apps_use_dark_theme() && SUCCEEDED(controller.As(&controller2)))
        controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 0x20, 0x20, 0x20});

    EventRegistrationToken token{};
    const std::wstring filter = std::wstring(webview2::kPageOrigin.begin(), webview2::kPageOrigin.end()) + L"/*";
    view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    view->add_WebResourceRequested(ResourceRequested::make([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                                       serve_resource(args);
                                       return S_OK;
                                   }).Get(),
                                   &token);
    // The page stays on its own origin; links elsewhere go nowhere and open no window.
    view->add_NavigationStarting(NavigationStarting::make([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                     // A URI that cannot be read is treated like a foreign one,
                                     // and the navigation is cancelled.
                                     CoString uri;
                                     if (FAILED(args->get_Uri(uri.put())) || !webview2::is_page_uri(narrow(uri.text)))
                                         args->put_Cancel(TRUE);
                                     return S_OK;
                                 }).Get(),
                                 &token);
    view->add_NewWindowRequested(NewWindowRequested::make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                     // Marking the request handled without supplying a new window
                                     // drops it, so window.open and links to new windows open
                                     // nothing.
                                     args->put_Handled(TRUE);
                                     return S_OK;
                                 }).Get(),
                                 &token);
    // Logs each failure kind by its number. Only the three kinds below lead to a new view, and
    // that work is posted so it runs from the task queue instead of inside the web view's own
    // event.
    view->add_ProcessFailed(ProcessFailed::make([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                args->get_ProcessFailedKind(&kind);
                                log_line(LogLevel::Error, "the web view's process failed (kind " +
                                                              std::to_string(static_cast<int>(kind)) + ")");
                                // A dead page or browser would leave the window blank for good;
                                // helper processes (GPU, utilities) come back by themselves.
                                const bool browser_gone = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
                                if (browser_gone || kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                                    kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
                                    post([this, browser_gone] { recreate_view(browser_gone); });
                                return S_OK;
                            }).Get(),
                            &token);
    view->add_WebMessageReceived(
        MessageReceived::make([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            // A message whose source or JSON cannot be read is dropped without a log line.
            // Otherwise route_message receives the source with the message and may return a
            // warning to log.
            CoString source, message;
            if (FAILED(args->get_Source(source.put())) || FAILED(args->get_WebMessageAsJson(message.put())))
                return S_OK;
            // Replies may come from worker threads, so each is posted back and sent only if a view
            // exists when the task runs; after a recreate, the new view receives it.
            auto warning = webview2::route_message(*taskbar_dispatcher, narrow(source.text), narrow(message.text),
                                                   [this](std::string reply) {
                                                       post([this, reply = std::move(reply)] {
                                                           if (view) view->PostWebMessageAsJson(wide(reply).c_str());
                                                       });
                                                   });
            if (warning) log_line(LogLevel::Warn, *warning);
            return S_OK;
        }).Get(),
        &token);
}

// Answers intercepted requests from the in-memory assets. Only a GET for a path that
// page_asset_path accepts can find an asset; anything else gets a 404 with a short plain-text
// body. Both kinds of answer carry the same headers, including the CSP.
void WebView2Host::Impl::serve_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(&request))) return;
    CoString uri, method;
    request->get_Uri(uri.put());
    request->get_Method(method.put());
    std::optional<Asset> asset;
    const auto path = webview2::page_asset_path(narrow(uri.text));
    // method.text is checked for null because the result of get_Method is not checked.
    if (path && method.text && wcscmp(method.text, L"GET") == 0) asset = options.assets.find(*path);

    // asset is a local optional, so moving its body out leaves options.assets unchanged.
    const std::string body = asset ? std::move(asset->body) : std::string("Not found.\n");
    const std::string_view type = asset ? asset->content_type : std::string_view("text/plain; charset=utf-8");
    ComPtr<IStream> stream;
    // SHCreateMemStream copies the bytes into a new stream holding one reference, which Attach
    // takes over; body may go away once the response is made.
    stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    // The status depends on whether an asset was found: 200 OK or 404 Not Found.
    const HRESULT hr = environment->CreateWebResourceResponse(stream.Get(), asset ? 200 : 404, asset ? L"OK" : L"Not Found",
                                                              wide(webview2::response_headers(type, csp)).c_str(),
                                                              &response);
    if (SUCCEEDED(hr)) args->put_Response(response.Get());
}

WebView2Host::WebView2Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Tears down in reverse order of creation: the window first, whose WM_DESTROY closes the
// controller, then the environment, then the loader DLL that supplied it, and COM last.
WebView2Host::~WebView2Host() {
    if (impl_->hwnd) DestroyWindow(impl_->hwnd);
    impl_->environment.Reset();
    if (impl_->loader) FreeLibrary(impl_->loader);
    if (impl_->com_initialized) CoUninitialize();
}

// Does everything that needs no window: DPI awareness, COM on this thread, the loader beside the
// executable with its two entry points, and a check that a runtime is installed. The
// missing-runtime error is the only one built with a second field, true.
std::expected<std::unique_ptr<WebView2Host>, WebView2Unavailable> WebView2Host::create(WebView2Options options) {
    auto impl = std::make_unique<Impl>();
    // The manifest makes the process per-monitor aware before any window exists; this call is
    // for a program file whose manifest was lost (it fails harmlessly where it is set already).
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // Makes this thread a single-threaded apartment, which the web view and the shell dialogs
    // need. If the call fails, for instance because COM was set up differently here, the
    // destructor does not uninitialize.
    const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    impl->com_initialized = SUCCEEDED(co);
    impl->thread_id = GetCurrentThreadId();

    // The loader ships beside the program; taken from there only, never from the search path.
    std::wstring dll(MAX_PATH, L'\0');
    // GetModuleFileNameW fills the whole buffer when the path does not fit, so n equal to the size
    // means truncation. The buffer doubles until the path fits, for example from 260 to 520
    // characters.
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, dll.data(), static_cast<DWORD>(dll.size()));
        if (n == 0)
            return std::unexpected(WebView2Unavailable{
                "the program's own path is unknown: " + hresult_text(HRESULT_FROM_WIN32(GetLastError()))});
        if (n < dll.size()) {
            dll.resize(n);
            break;
        }
        dll.resize(dll.size() * 2);
    }
    // Keeps the folder up to and including the last backslash, then adds the DLL's name.
    dll.resize(dll.find_last_of(L'\\') + 1);
    dll += L"WebView2Loader.dll";
    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR looks for the DLL's own dependencies in its folder, and
    // System32 is the only other place searched.
    impl->loader = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!impl->loader)
        return std::unexpected(WebView2Unavailable{"the web view loader " + narrow(dll.c_str()) +
                                                   " could not be loaded: " +
                                                   hresult_text(HRESULT_FROM_WIN32(GetLastError()))});
    impl->create_environment = reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(GetProcAddress(impl->loader, "CreateCoreWebView2EnvironmentWithOptions")));
    auto version_fn = reinterpret_cast<BrowserVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(impl->loader, "GetAvailableCoreWebView2BrowserVersionString")));
    if (!impl->create_environment || !version_fn)
        return std::unexpected(WebView2Unavailable{"the web view loader lacks its entry points"});
    CoString version;
    // A null folder asks about the installed runtime. A failure and a null version both count as
    // not installed.
    const HRESULT hr = version_fn(nullptr, version.put());
    if (FAILED(hr) || !version.text)
        return std::unexpected(WebView2Unavailable{
            "the WebView2 runtime is not installed: " +
                hresult_text(FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)),
            true});

    // Options are moved in only after every check has passed.
    impl->options = std::move(options);
    // The bridge is the web view's message channel: the page connects nowhere.
    impl->csp = std::string(kPageCspBase) + "; connect-src 'none'";
    return std::unique_ptr<WebView2Host>(new WebView2Host(std::move(impl)));
}

// Blocks on the calling thread until the window is gone. The window is made first, then the
// environment starts asynchronously, and all later work happens in callbacks and tasks dispatched
// by the loop below. A stop that came before run makes it return success at once.
Status WebView2Host::run(Dispatcher& dispatcher, const Hooks& hooks) {
    Impl& impl = *impl_;
    impl.dispatcher = &dispatcher;
    impl.taskbar_dispatcher = std::make_unique<TaskbarDispatcher>(dispatcher, impl);
    impl.hooks = &hooks;
    if (impl.stop_requested) return {};
    if (auto made = impl.create_window(); !made) return made;

    const std::wstring data = impl.options.user_data_folder;
    const HRESULT hr = impl.create_environment(
        nullptr, data.empty() ? nullptr : data.c_str(), nullptr,
        EnvironmentDone::make([&impl](HRESULT result, ICoreWebView2Environment* env) {
            return impl.on_environment(result, env);
        }).Get());
    // A failure here destroys the window, and its WM_DESTROY posts the quit message, so the loop
    // below ends at once.
    if (FAILED(hr)) impl.fail("the web view runtime could not be started: " + hresult_text(hr));

    MSG msg;
    // GetMessageW returns 0 on WM_QUIT and -1 on error; the test > 0 leaves the loop in both
    // cases.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Tasks posted while the loop ended have nowhere to run; drop them here, on this thread.
    {
        std::lock_guard lock(impl.tasks_lock);
        impl.tasks.clear();
    }
    // Releases the environment before returning; the window and controller are already gone
    // through WM_DESTROY.
    impl.environment.Reset();
    return impl.failure;
}

// May run on any thread. Before the window exists only the flag is set, and run then returns
// without opening one; once the window exists, WM_CLOSE reaches the window procedure on its own
// thread.
void WebView2Host::stop() {
    impl_->stop_requested = true;
    std::lock_guard lock(impl_->tasks_lock);
    if (impl_->tasks_window) PostMessageW(impl_->tasks_window, WM_CLOSE, 0, 0);
}

bool WebView2Host::started() const { return impl_->started; }

// Builds the message on the caller's thread and only queues its sending. An accepted event is
// still lost if the loop ends before the task runs or if no view exists at that moment.
Status WebView2Host::emit(std::string_view event, std::string json_payload) {
    if (!impl_->started) return std::unexpected(std::string("the page is not shown yet"));
    auto message = webview2::event_message(event, json_payload);
    if (!message) return std::unexpected(message.error());
    {
        std::lock_guard lock(impl_->tasks_lock);
        // Checked under the lock, so a closed window gives an error instead of a task that would
        // never run.
        if (!impl_->tasks_window) return std::unexpected(std::string("the window is closed"));
    }
    Impl* impl = impl_.get();
    impl->post([impl, text = wide(*message)] {
        if (impl->view) impl->view->PostWebMessageAsJson(text.c_str());
    });
    return {};
}

// Runs the task on the window thread; it waits in the queue until the window exists, and run
// discards it if it is still queued when the loop ends.
void WebView2Host::post_to_window(std::function<void()> task) { impl_->post(std::move(task)); }

namespace {

// The common file dialog over `owner`; it runs its own message loop until the user is done.
std::expected<std::optional<std::string>, std::string> show_file_dialog(HWND owner, const FileChoice& choice) {
    const bool save = choice.mode == FileChoice::Mode::Save;
    ComPtr<IFileDialog> dialog;
    HRESULT hr = CoCreateInstance(save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(dialog.GetAddressOf()));
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    // The wide strings live in a vector that is not resized after this loop, so the c_str pointers
    // in specs stay valid while the dialog runs.
    std::vector<std::wstring> texts;
    for (const FileChoice::Filter& f : choice.filters) {
        texts.push_back(wide(f.label));
        texts.push_back(wide(f.patterns));
    }
    std::vector<COMDLG_FILTERSPEC> specs;
    // Filters are stored as label and pattern pairs, so filter i uses texts[2i] and texts[2i+1].
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) specs.push_back({texts[i].c_str(), texts[i + 1].c_str()});
    if (!specs.empty()) dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
    DWORD flags = 0;
    dialog->GetOptions(&flags);
    // Keeps the dialog's existing options and adds to them: only file-system items, a prompt
    // before overwriting when saving, and an existing file and folder when opening.
    flags |= FOS_FORCEFILESYSTEM | (save ? FOS_OVERWRITEPROMPT : FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST);
    dialog->SetOptions(flags);
    if (!choice.title.empty()) dialog->SetTitle(wide(choice.title).c_str());
    if (save) {
        if (!choice.suggested_name.empty()) dialog->SetFileName(wide(choice.suggested_name).c_str());
        // The first filter's extension is added to a name typed without one.
        if (!choice.filters.empty() && choice.filters[0].patterns.starts_with("*.")) {
            const std::string& p = choice.filters[0].patterns;
            // Takes the text after "*." up to the first semicolon: "*.csv;*.txt" gives "csv", and
            // "*.json" gives "json".
            dialog->SetDefaultExtension(wide(p.substr(2, p.find(';') == std::string::npos ? std::string::npos : p.find(';') - 2)).c_str());
        }
    }
    hr = dialog->Show(owner);
    // A cancel is not an error; it gives an empty optional.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::string>();
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    ComPtr<IShellItem> item;
    hr = dialog->GetResult(item.GetAddressOf());
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    PWSTR path = nullptr;
    // SIGDN_FILESYSPATH gives a plain path string, which the caller frees with CoTaskMemFree.
    hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    std::string out = narrow(path);
    CoTaskMemFree(path);
    return std::optional<std::string>(std::move(out));
}

}  // namespace

// Returns true in every case and opens the dialog from the window thread. done runs there with the
// path, an empty optional for a cancel, or an error text, which it also gets when the window has
// closed by then.
bool WebView2Host::choose_file(FileChoice choice, FileChosenFn done) {
    Impl* impl = impl_.get();
    impl->post([impl, choice = std::move(choice), done = std::move(done)] {
        if (!impl->hwnd) {
            done(std::unexpected(std::string("The window is not open.")));
            return;
        }
        done(show_file_dialog(impl->hwnd, choice));
    });
    return true;
}

// Looks up the timer under the lock and calls tick without it, so tick may start or stop timers
// itself. A WM_TIMER for an id already removed or ended is ignored.
void WebView2Host::Impl::on_timer(TimerId id) {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard lock(timers_lock);
        const auto it = timers.find(id);
        if (it != timers.end()) timer = it->second;
    }
    if (!timer || timer->ended) return;
    if (!timer->tick()) end_timer(id);
}

// Removes the entry and marks it ended at once, from any thread. The Win32 timer is killed later
// by a posted task, and ticks that arrive in between meet the missing entry or the ended flag.
void WebView2Host::Impl::end_timer(TimerId id) {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard lock(timers_lock);
        const auto it = timers.find(id);
        if (it == timers.end()) return;
        timer = std::move(it->second);
        timers.erase(it);
    }
    timer->ended = true;
    // Only the window's own thread may kill its timers.
    post([this, id] {
        if (hwnd) KillTimer(hwnd, static_cast<UINT_PTR>(id));
    });
}

// Returns the new id at once; SetTimer runs later on the window thread. If the window is gone or
// SetTimer fails there, the timer is ended and its id is forgotten.
TimerId WebView2Host::start_timer(std::chrono::milliseconds interval, TimerTick tick) {
    Impl* impl = impl_.get();
    if (impl->stop_requested) return 0;
    auto timer = std::make_shared<Impl::Timer>();
    timer->tick = std::move(tick);
    TimerId id = 0;
    {
        std::lock_guard lock(impl->timers_lock);
        id = ++impl->last_timer;
        impl->timers.emplace(id, timer);
    }
    // Clamps the interval into the range SetTimer accepts, so 0 ms becomes USER_TIMER_MINIMUM,
    // which is 10 ms.
    const auto ms = static_cast<UINT>(std::clamp<std::int64_t>(interval.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
    // Only the window's own thread may set its timers.
    impl->post([impl, id, ms, timer] {
        // A stop_timer that came before this task leaves nothing to set.
        if (timer->ended) return;
        if (!impl->hwnd || !SetTimer(impl->hwnd, static_cast<UINT_PTR>(id), ms, nullptr)) impl->end_timer(id);
    });
    return id;
}

void WebView2Host::stop_timer(TimerId id) { impl_->end_timer(id); }

// Only the configured label names the main window; before the window exists and after it closes,
// the result is null.
Window* WebView2Host::find_window(std::string_view label) {
    if (label != impl_->options.window_label) return nullptr;
    return impl_->main_window.get();
}

}  // namespace qd::host
