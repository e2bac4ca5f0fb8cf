// Clipboard forms of a file, as Linux file managers read them (GLib only, no toolkit).

#include <glib.h>

#include "platform/clipboard.h"

namespace qd::platform {

namespace {
constexpr std::string_view kTextFormat = "text/plain";
}  // namespace

std::string file_uri(std::string_view path) {
    const std::string p(path);
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (!uri) return "file://" + p;
    std::string out = uri;
    g_free(uri);
    return out;
}

// Four forms: the GNOME copied-files list led by "cut" or "copy", the KDE cut marker only when
// moving, a URI list ended by CRLF, and the bare path as text.
std::vector<ClipFormat> file_clip_formats(std::string_view path, ClipEffect effect) {
    const std::string uri = file_uri(path);
    const bool cut = effect == ClipEffect::Move;
    std::vector<ClipFormat> out;
    out.push_back({"x-special/gnome-copied-files", std::string(cut ? "cut" : "copy") + "\n" + uri});
    if (cut) out.push_back({"application/x-kde-cutselection", "1"});
    out.push_back({"text/uri-list", uri + "\r\n"});
    out.push_back({std::string(kTextFormat), std::string(path)});
    return out;
}

}  // namespace qd::platform
