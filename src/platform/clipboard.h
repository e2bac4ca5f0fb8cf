#pragma once
// Putting one file on the desktop clipboard so a file manager can paste it.
//
// The Windows forms (a CF_HDROP block and the "Preferred DropEffect" value) are built by pure
// functions here so every platform tests them; each backend offers the forms its desktop's
// file managers read (file_clip_formats).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qd::platform {

// The values of the Windows drop effects, which are also the "Preferred DropEffect" content.
enum class ClipEffect : std::uint32_t { Copy = 1, Move = 2 };

// A DROPFILES header (20 bytes, wide list) followed by the path in UTF-16 and two zero code
// units: 24 + 2n bytes, little-endian.
std::vector<std::uint8_t> build_hdrop(std::u16string_view path);

// The 4-byte little-endian "Preferred DropEffect" value.
std::vector<std::uint8_t> preferred_drop_effect(ClipEffect effect);

// One representation of the clipboard content: a format name and its bytes.
struct ClipFormat {
    std::string name;
    std::string data;
};

// The representations this platform's file managers read for one file, most specific first.
// On Linux: "x-special/gnome-copied-files" ("copy" or "cut", a line feed, the file URI),
// "text/uri-list" and "text/plain" (the path).
std::vector<ClipFormat> file_clip_formats(std::string_view path, ClipEffect effect);

// The file:// URI of an absolute path, every byte that needs it percent-escaped.
std::string file_uri(std::string_view path);

// The clipboard in the Windows shape: open, empty, set formats, close. Every call runs on the
// window thread. A backend may commit the formats at close(). Errors are the text to show.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Fails while another program holds the clipboard, or when there is no clipboard at all.
    virtual std::expected<void, std::string> open() = 0;
    virtual std::expected<void, std::string> empty() = 0;
    virtual std::expected<void, std::string> set(const ClipFormat& format) = 0;
    virtual std::expected<void, std::string> close() = 0;
};

// The desktop's clipboard (GTK on Linux). Window thread only; without an open display (browser
// mode, no desktop) open() fails with the reason.
Clipboard& desktop_clipboard();

}  // namespace qd::platform
