// The desktop clipboard through GTK (linked only into the desktop program). Content is collected between open() and close() and then
// offered in one go, in every form a file manager might ask for.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>

#include "platform/clipboard.h"
#include "platform/utf8.h"

namespace qd::platform {

namespace {

constexpr std::string_view kTextFormat = "text/plain";  // as file_clip_formats names it

struct Offer {
    std::vector<ClipFormat> formats;
};

void serve(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    const auto* offer = static_cast<const Offer*>(data);
    if (info >= offer->formats.size()) return;
    const ClipFormat& f = offer->formats[info];
    if (f.name == kTextFormat) {
        const std::string text = to_utf8_lossy(f.data);
        gtk_selection_data_set_text(selection, text.c_str(), static_cast<gint>(text.size()));
        return;
    }
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(f.data.data()), static_cast<gint>(f.data.size()));
}

void release(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }

class GtkDesktopClipboard final : public Clipboard {
public:
    std::expected<void, std::string> open() override {
        // GTK may only be used from the thread that runs its main loop, and only once it has
        // a display; in browser mode neither holds.
        if (!g_main_context_is_owner(g_main_context_default()) || !gdk_display_get_default())
            return std::unexpected(
                std::string("there is no desktop clipboard without the Quendrile window (browser mode or no display)"));
        pending_.clear();
        open_ = true;
        return {};
    }

    std::expected<void, std::string> empty() override {
        pending_.clear();
        return {};
    }

    std::expected<void, std::string> set(const ClipFormat& format) override {
        if (!open_) return std::unexpected(std::string("the clipboard is not open"));
        pending_.push_back(format);
        return {};
    }

    std::expected<void, std::string> close() override {
        if (!open_) return std::unexpected(std::string("the clipboard is not open"));
        open_ = false;
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!cb) return std::unexpected(std::string("the desktop has no clipboard"));
        if (pending_.empty()) {
            gtk_clipboard_clear(cb);
            return {};
        }
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        for (guint i = 0; i < pending_.size(); ++i) {
            if (pending_[i].name == kTextFormat)
                gtk_target_list_add_text_targets(list, i);
            else
                gtk_target_list_add(list, gdk_atom_intern(pending_[i].name.c_str(), FALSE), 0, i);
        }
        gint n = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
        auto* offer = new Offer{std::move(pending_)};
        pending_.clear();
        const gboolean ok = gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(n), serve, release, offer);
        if (ok) {
            // Let a clipboard manager keep the content after the program ends.
            gtk_clipboard_set_can_store(cb, nullptr, 0);
        } else {
            delete offer;
        }
        gtk_target_table_free(targets, n);
        gtk_target_list_unref(list);
        if (!ok) return std::unexpected(std::string("the desktop clipboard refused the content"));
        return {};
    }

private:
    bool open_ = false;
    std::vector<ClipFormat> pending_;
};

}  // namespace

Clipboard& desktop_clipboard() {
    static GtkDesktopClipboard clipboard;
    return clipboard;
}

}  // namespace qd::platform
