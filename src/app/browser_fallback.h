#pragma once
// Internal to src/app: browser mode standing in for the desktop window when the window cannot be
// shown, so that a start from the desktop still gives the user the page.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "host/host.h"
#include "app/app.h"
#include "platform/instance_lock.h"

namespace qd::app::detail {

// Opens the page's address (with its token) for the user: the default browser, or a test's
// stand-in.
using OpenAddress = std::function<host::Status(const std::string& url)>;

struct FallbackTimes {
    // How long the browser may take to show the page the first time.
    std::chrono::milliseconds first_visit = std::chrono::seconds(60);
    // How long the page may be gone (closed, or reloading) before the program ends.
    std::chrono::milliseconds gone_after = std::chrono::seconds(10);
    std::chrono::milliseconds tick = std::chrono::milliseconds(200);
};

// The one line app_info carries as "notice" while the browser stands in for the window (why it
// does); empty otherwise. Set before the host starts.
void set_startup_notice(std::string text);
std::string startup_notice();

// Serves the page on the loopback interface, opens it with `open` and ends once no page has
// held the event stream for `gone_after` (or none came within `first_visit`). A later copy
// (a folder from Explorer's menu, say) reaches this one through `listener` (null when this copy
// does not hold the single-instance name): with no window to bring forward, the page is opened
// again, and its folder, if any, is what that page takes as its launch folder.
// Returns the exit code: 0, or 1 after "FATAL: {}" when serving or opening failed.
int run_in_browser(const RunOptions& options, std::unique_ptr<platform::InstanceListener> listener, const OpenAddress& open,
                   const FallbackTimes& times = {});

}  // namespace qd::app::detail
