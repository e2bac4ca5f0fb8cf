// The Windows clipboard: a file as Explorer puts it there, a CF_HDROP list and the registered
// "Preferred DropEffect" value, each in a movable memory block the clipboard then owns. Opened
// without an owner window, so any thread can do it.

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/clipboard.h"
#include "platform/win32/shell_win32.h"
#include "platform/wtf8.h"

namespace qd::platform {

using namespace win32_impl;

namespace {

// The one format name mapped to the predefined CF_HDROP id; every other name is registered.
constexpr std::string_view kHdropName = "CF_HDROP";

// The last-error value is per thread and is overwritten by later calls, so this must run right
// after the call that failed.
std::unexpected<std::string> last_failure() {
    return std::unexpected(com_error_message(HRESULT_FROM_WIN32(GetLastError())));
}

std::string as_bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

class WindowsClipboard final : public Clipboard {
public:
    std::expected<void, std::string> open() override {
        if (!OpenClipboard(nullptr)) return last_failure();
        return {};
    }

    // As with every method here, this works only between open() and close().
    std::expected<void, std::string> empty() override {
        if (!EmptyClipboard()) return last_failure();
        return {};
    }

    std::expected<void, std::string> set(const ClipFormat& format) override {
        UINT id = CF_HDROP;
        if (format.name != kHdropName) {
            const std::u16string name = from_wtf8(format.name);
            // char16_t and wchar_t are both 16 bits on Windows, so copying unit by unit keeps the
            // text as it is.
            id = RegisterClipboardFormatW(std::wstring(name.begin(), name.end()).c_str());
            // Registering a name that already exists returns the same id, so repeated calls agree.
            if (id == 0) return last_failure();
        }
        // Clipboard data must be a GMEM_MOVEABLE block. The bytes are copied while it is locked,
        // and it is unlocked before it is handed over.
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, format.data.size());
        if (!block) return last_failure();
        void* at = GlobalLock(block);
        if (!at) {
            // The failure is read before GlobalFree, which could change the last error.
            auto failure = last_failure();
            GlobalFree(block);
            return failure;
        }
        std::memcpy(at, format.data.data(), format.data.size());
        GlobalUnlock(block);
        // If SetClipboardData fails, the block still belongs to this process and is freed here. If
        // it succeeds, it must not be freed.
        if (!SetClipboardData(id, block)) {
            auto failure = last_failure();
            GlobalFree(block);
            return failure;
        }
        return {};  // the clipboard owns the block now
    }

    std::expected<void, std::string> close() override {
        if (!CloseClipboard()) return last_failure();
        return {};
    }
};

// Bytes kept as they are in a file URI; '/' and ':' stay so separators and the drive colon are not
// escaped, and every other byte, UTF-8 bytes included, is percent-encoded.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/' || c == ':';
}

}  // namespace

std::vector<ClipFormat> file_clip_formats(std::string_view path, ClipEffect effect) {
    return {{std::string(kHdropName), as_bytes(build_hdrop(from_wtf8(path)))},
            {"Preferred DropEffect", as_bytes(preferred_drop_effect(effect))}};
}

std::string file_uri(std::string_view path) {
    // C:\a b -> file:///C:/a%20b; \\server\share\x -> file://server/share/x.
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    std::string out = "file:";
    if (p.starts_with("//")) {
        p.erase(0, 2);
        out += "//";
    } else {
        out += "///";
    }
    for (unsigned char c : p) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[4];
            // Upper-case hex in three characters plus the terminator, e.g. 0x20 gives %20.
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        }
    }
    return out;
}

Clipboard& desktop_clipboard() {
    static WindowsClipboard clipboard;
    return clipboard;
}

}  // namespace qd::platform
