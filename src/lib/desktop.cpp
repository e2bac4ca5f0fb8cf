/*
 * Runs the desktop window. It fills GTK options from the program's constants and arguments, then
 * creates the host. It exits with 0 when another running copy takes the launch. Otherwise it runs
 * a Core bound to the host until the window closes, then finishes the Core. Failures return 1,
 * with a hint about --serve when there is no display.
 */
#include <fmt/format.h>

#include <memory>
#include <variant>

#include "host/assets.h"
#include "host/gtk/gtk_host.h"
#include "lib/core.h"

namespace qd::lib::detail {

int run_desktop(const RunOptions& options) {
    host::GtkOptions gtk;
    gtk.app_id = APP_ID;
    gtk.window_label = MAIN_WINDOW;
    gtk.title = PRODUCT_NAME;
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
    gtk.args = options.args;
    gtk.cwd = current_dir();

    auto created = host::GtkHost::create(std::move(gtk));
    if (!created) {
        const int rc = fatal(created.error().text);
        if (created.error().no_display)
            fmt::print(stderr, "quendrile: `quendrile --serve` runs Quendrile in a browser and needs no display.\n");
        return rc;
    }
    // A running copy was handed this launch, so nothing more is done here.
    if (std::holds_alternative<host::HandedOverToRunningCopy>(*created)) return 0;
    auto& host = *std::get<std::unique_ptr<host::GtkHost>>(*created);

    Core core(options.args);
    core.bind(host);
    auto status = host.run(core.table, core.hooks);
    core.finish();
    if (!status) return fatal(status.error());
    return 0;
}

}  // namespace qd::lib::detail
