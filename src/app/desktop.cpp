/*
 * Starts the desktop window on GTK. run_desktop first builds the window options, then claims the
 * single-instance name before the window is created. A later copy hands its command line over and
 * exits with 0; the first copy keeps a listener that serves later launches through the host. The
 * core is bound to the host before the window's loop runs, and the listener is dropped before the
 * core finishes.
 */
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <variant>

#include "host/assets.h"
#include "host/gtk/gtk_host.h"
#include "app/core.h"

namespace qd::app::detail {

namespace {
// How long a later copy waits for the running one to take its command line.
constexpr std::chrono::seconds kHandOverWait{10};
}  // namespace

int run_desktop(const RunOptions& options) {
    host::GtkOptions gtk;
    gtk.app_id = kAppId;
    gtk.window_label = kMainWindow;
    gtk.title = kProductName;
    gtk.width = kWidth;
    gtk.height = kHeight;
    gtk.min_width = kMinWidth;
    gtk.min_height = kMinHeight;
    gtk.icon_path = "/logo.png";
    gtk.assets = host::AssetStore(host::embedded_page_assets());
#ifdef NDEBUG
    gtk.developer_tools = false;
#else
    gtk.developer_tools = true;
#endif

    // One copy per user: a later one hands its command line over and ends.
    auto claim = platform::claim_instance(kAppId, {options.args, current_dir()}, kHandOverWait);
    if (!claim) return fatal(claim.error());
    if (std::holds_alternative<platform::HandedOver>(*claim)) return 0;
    // A RunAlone claim only logs its warning and carries on without a listener.
    if (auto* alone = std::get_if<platform::RunAlone>(&*claim)) log_line(LogLevel::Warn, alone->warning);
    std::unique_ptr<platform::InstanceListener> listener;
    // Only FirstInstance carries a listener; otherwise it stays null and no later launches are
    // served.
    if (auto* first = std::get_if<platform::FirstInstance>(&*claim)) listener = std::move(first->listener);

    auto created = host::GtkHost::create(std::move(gtk));
    if (!created) {
        const int rc = fatal(created.error().text);
        // Printed after fatal's message when no display was found, pointing to the browser mode.
        if (created.error().no_display)
            fmt::print(stderr, "quendrile: `quendrile --serve` runs Quendrile in a browser and needs no display.\n");
        return rc;
    }
    host::GtkHost& host = **created;

    Core core(options.args);
    core.bind(host, &host);
    if (listener) serve_second_launches(*listener, host, &host);
    auto status = host.run(core.table, core.hooks);
    // Destroyed once run returns, before core.finish; a failed run is reported only after both.
    listener.reset();
    core.finish();
    if (!status) return fatal(status.error());
    return 0;
}

}  // namespace qd::app::detail
