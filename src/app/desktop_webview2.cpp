// The desktop start on Windows: one copy per user session, the window with the system's web
// view, and the default browser standing in when that web view cannot be shown.

#include <windows.h>
// windows.h first: the rest build on its types.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <variant>

#include "host/assets.h"
#include "host/webview2/runtime_dialog.h"
#include "host/webview2/webview2_host.h"
#include "app/browser_fallback.h"
#include "app/core.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/wtf8.h"

namespace qd::app::detail {

namespace {

// How long a later copy waits for the running one to take its command line.
constexpr std::chrono::seconds kHandOverWait{10};

// The default browser, unless QUENDRILE_BROWSER_URL_FILE names a file to write the address to
// instead (tests run the program with it, never starting a browser).
host::Status open_page(const std::string& url) {
    if (const wchar_t* file = _wgetenv(L"QUENDRILE_BROWSER_URL_FILE"); file && *file) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << url << '\n';
        if (!out.flush()) return std::unexpected(std::string("the address file could not be written"));
        return {};
    }
    return platform::open_in_browser(url);
}

// The web view's profile sits beside the log, in the program's own folder of the user's local
// application data.
std::wstring web_view_data_folder() {
    const std::string folder = platform::log_folder() + "\\WebView2";
    std::wstring out;
    for (char16_t c : platform::from_wtf8(folder)) out.push_back(static_cast<wchar_t>(c));
    return out;
}

constexpr std::string_view kNoRuntimeNotice =
    "Quendrile runs in your browser because its window needs the WebView2 runtime, which is not installed.";
constexpr std::string_view kNoWindowNotice =
    "Quendrile runs in your browser because its window could not be shown (the log says why).";

// Claims the single-instance name; null with `handed_over` set when a running copy took the
// command line.
std::expected<std::unique_ptr<platform::InstanceListener>, int> claim(const RunOptions& options, bool& handed_over) {
    handed_over = false;
    auto claimed = platform::claim_instance(kAppId, {options.args, current_dir()}, kHandOverWait);
    if (!claimed) return std::unexpected(fatal(claimed.error()));
    if (std::holds_alternative<platform::HandedOver>(*claimed)) {
        handed_over = true;
        return nullptr;
    }
    if (auto* alone = std::get_if<platform::RunAlone>(&*claimed)) log_line(LogLevel::Warn, alone->warning);
    if (auto* first = std::get_if<platform::FirstInstance>(&*claimed)) return std::move(first->listener);
    return nullptr;
}

}  // namespace

int run_desktop(const RunOptions& options) {
    if (!AllowSetForegroundWindow(ASFW_ANY))
        log_line(fmt::format("WARN: AllowSetForegroundWindow failed: {}", platform::error_text(platform::last_error())));

    bool handed_over = false;
    auto listener = claim(options, handed_over);
    if (!listener) return listener.error();
    if (handed_over) return 0;

    host::WebView2Options view;
    view.window_label = kMainWindow;
    view.title = kProductName;
    view.width = kWidth;
    view.height = kHeight;
    view.min_width = kMinWidth;
    view.min_height = kMinHeight;
    view.assets = host::AssetStore(host::embedded_page_assets());
    view.user_data_folder = web_view_data_folder();
#ifdef NDEBUG
    view.developer_tools = false;
#else
    view.developer_tools = true;
#endif

    auto created = host::WebView2Host::create(std::move(view));
    if (!created) {
        // Without its web view the program would show nothing at all. Where only the runtime is
        // missing the user is asked; the page opens in the browser unless they close.
        log_line(fmt::format("FATAL: {}", created.error().text));
        if (created.error().runtime_missing) {
            const auto choice = host::ask_about_missing_runtime([](const std::string& url) {
                if (auto opened = open_page(url); !opened)
                    log_line(fmt::format("WARN: the browser could not be opened: {}", opened.error()));
            });
            if (choice == host::RuntimeChoice::Close) return 0;
        }
        set_startup_notice(std::string(created.error().runtime_missing ? kNoRuntimeNotice : kNoWindowNotice));
        return run_in_browser(options, std::move(*listener), open_page);
    }
    host::WebView2Host& host = **created;
    {
        Core core(options.args);
        core.bind(host, &host);
        // The restart and the window's end both let go of the single-instance name.
        std::mutex listener_lock;
        register_restart_elevated(core.table, options, *listener, listener_lock, host,
                                  [&host](platform::InstanceListener& l) { serve_second_launches(l, host, &host); });
        if (*listener) serve_second_launches(**listener, host, &host);
        auto status = host.run(core.table, core.hooks);
        {
            std::lock_guard guard(listener_lock);
            listener->reset();
        }
        core.finish();
        if (status) return 0;
        if (host.started()) return fatal(status.error());
        log_line(fmt::format("FATAL: {}", status.error()));
    }
    // The window never appeared: the name is claimed anew for the browser's turn, so that later
    // copies reach the page (or, if one started meanwhile, this copy hands over to it).
    created->reset();
    listener = claim(options, handed_over);
    if (!listener) return listener.error();
    if (handed_over) return 0;
    set_startup_notice(std::string(kNoWindowNotice));
    return run_in_browser(options, std::move(*listener), open_page);
}

}  // namespace qd::app::detail
