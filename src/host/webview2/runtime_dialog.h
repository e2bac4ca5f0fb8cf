#pragma once
// The question a first start asks when the WebView2 runtime is missing: the window cannot be
// shown, so the user picks the browser instead, Microsoft's download page, or closing.

#include <functional>
#include <string>
#include <string_view>

namespace qd::host {

// Microsoft's download page of the Evergreen runtime.
inline constexpr std::string_view kWebView2DownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/#download-section";

enum class RuntimeChoice {
    Browser,   // "Open in my browser"
    Close,     // Close, Esc or the title bar's close button
    NoDialog,  // the dialog could not be shown at all
};

// Shows the dialog, owned by no window, with the program's icon, and waits for the answer.
// "Get the runtime" hands the download page to `open` and leaves the dialog up, so the user
// can still choose. Blocking: call on the thread that would have run the window.
RuntimeChoice ask_about_missing_runtime(const std::function<void(const std::string& url)>& open);

}  // namespace qd::host
