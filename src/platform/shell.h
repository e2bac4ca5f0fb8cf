#pragma once
// Handing an item to the desktop's file manager: show it in its folder, or open its
// properties window.

#include <expected>
#include <string>
#include <string_view>

namespace qd::platform {

enum class ItemKind { File, Folder };

class FileManager {
public:
    virtual ~FileManager() = default;
    // Opens a folder, or a file's folder with the file selected. Returns once the request was
    // handed over; blocks for at most a few seconds. The error is the system's text of the
    // failure to start anything.
    virtual std::expected<void, std::string> reveal(std::string_view path, ItemKind kind) = 0;
    // Opens the item's properties window. Same blocking rule.
    virtual std::expected<void, std::string> show_properties(std::string_view path) = 0;
    // Whether any file manager can be reached from this process at all: a program started
    // without a desktop session (browser mode on a server) has none to hand an item to. The
    // error says why, for the log. Blocks briefly.
    virtual std::expected<void, std::string> reachable() { return {}; }
};

// The session's file manager. Thread-safe.
FileManager& desktop_file_manager();

}  // namespace qd::platform
