// Programs without the desktop window (the headless scan, browser mode) have no desktop
// clipboard; the command answers with this reason.

#include "platform/clipboard.h"

namespace qd::platform {

namespace {

class NoDesktopClipboard final : public Clipboard {
public:
    std::expected<void, std::string> open() override {
        return std::unexpected(std::string(
            "there is no desktop clipboard without the Quendrile window (browser mode or no display)"));
    }
    std::expected<void, std::string> empty() override { return {}; }
    std::expected<void, std::string> set(const ClipFormat&) override {
        return std::unexpected(std::string("the clipboard is not open"));
    }
    std::expected<void, std::string> close() override {
        return std::unexpected(std::string("the clipboard is not open"));
    }
};

}  // namespace

Clipboard& desktop_clipboard() {
    static NoDesktopClipboard clipboard;
    return clipboard;
}

}  // namespace qd::platform
