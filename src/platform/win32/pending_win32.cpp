// Temporary: the item actions, shell services, drives and menu entry have their
// Win32 backends written separately. Until they arrive these answer ERROR_CALL_NOT_IMPLEMENTED,
// so the program links and everything else can be tested. This file goes when they land.

#include <windows.h>

#include "platform/clipboard.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/menu_entry.h"
#include "platform/shell.h"
#include "platform/trash.h"
#include "platform/volumes.h"

namespace qd::platform {

namespace {

// The single error every failing call here reports, as a code for callers that take a SysError and
// as its system text for callers that take a message string.
const SysError kPending{ERROR_CALL_NOT_IMPLEMENTED};
std::string pending_text() { return error_text(kPending); }

class PendingTrash final : public Trash {
public:
    // Answering false for every path means callers treat each drive as having no Recycle Bin, so
    // recycle_item is not the only way they learn that recycling is unavailable.
    bool has_recycle_bin(std::string_view) override { return false; }
    std::expected<void, std::string> recycle_item(std::string_view) override {
        return std::unexpected(pending_text());
    }
};

class PendingClipboard final : public Clipboard {
public:
    // Each step fails on its own, so a caller that runs open, empty, set and close in order stops
    // at open with this text.
    std::expected<void, std::string> open() override { return std::unexpected(pending_text()); }
    std::expected<void, std::string> empty() override { return std::unexpected(pending_text()); }
    std::expected<void, std::string> set(const ClipFormat&) override { return std::unexpected(pending_text()); }
    std::expected<void, std::string> close() override { return std::unexpected(pending_text()); }
};

class PendingFileManager final : public FileManager {
public:
    std::expected<void, std::string> reveal(std::string_view, ItemKind) override {
        return std::unexpected(pending_text());
    }
    std::expected<void, std::string> show_properties(std::string_view) override {
        return std::unexpected(pending_text());
    }
};

class PendingMenuStore final : public MenuEntryStore {
public:
    // No stored command is read, so every target looks as if it has no entry, while writing or
    // removing one fails.
    std::optional<std::string> read_command(const MenuTarget&) override { return std::nullopt; }
    std::expected<void, std::string> write_entry(const MenuTarget&, std::string_view) override {
        return std::unexpected(pending_text());
    }
    std::expected<void, std::string> remove_entry(const MenuTarget&) override {
        return std::unexpected(pending_text());
    }
};

}  // namespace

// Each of these accessors hands out one shared object, built on its first call; later calls return
// the same instance.
Trash& desktop_trash() {
    static PendingTrash t;
    return t;
}
Clipboard& desktop_clipboard() {
    static PendingClipboard c;
    return c;
}
FileManager& desktop_file_manager() {
    static PendingFileManager f;
    return f;
}
// The remaining queries answer with empty results rather than errors: no clipboard formats, no
// URI, no menu targets, no volumes and an empty expected command.
std::vector<ClipFormat> file_clip_formats(std::string_view, ClipEffect) { return {}; }
std::string file_uri(std::string_view) { return {}; }
std::span<const MenuTarget> menu_targets() { return {}; }
std::string expected_command(const MenuTarget&, std::string_view) { return {}; }
// An exact byte-for-byte comparison, so any difference in spacing or letter case counts as a
// different command.
bool same_command(std::string_view stored, std::string_view expected) { return stored == expected; }
// Unlike the accessors above, this returns a new store on each call, and the caller owns it.
std::unique_ptr<MenuEntryStore> user_menu_entry_store() { return std::make_unique<PendingMenuStore>(); }
std::vector<Volume> list_volumes() { return {}; }

// The presence is reported as Unknown rather than as present or absent, with kPending attached as
// the error.
ItemProbe probe_item(std::string_view) { return {ItemPresence::Unknown, kPending}; }
ItemProbe probe_item(const OpenItem&) { return {ItemPresence::Unknown, kPending}; }
std::expected<void, SysError> remove_tree(std::string_view, ReadonlyFailure, void*) {
    return std::unexpected(kPending);
}
std::expected<void, SysError> remove_item(const OpenItem&, std::string_view, ReadonlyFailure, void*) {
    return std::unexpected(kPending);
}
std::expected<void, SysError> rename_item(std::string_view, std::string_view) { return std::unexpected(kPending); }
std::expected<void, SysError> rename_item(const OpenItem&, std::string_view) { return std::unexpected(kPending); }
FileIdentity folder_identity(const DirHandle&) { return {}; }
FileIdentity path_identity(std::string_view) { return {}; }
// Each call that returns a ReachError carries false in its first field and kPending as its error.
std::expected<OpenItem, ReachError> open_scanned_item(std::string_view, const FileIdentity&,
                                                      std::span<const std::string_view>, EntryKind) {
    return std::unexpected(ReachError{false, kPending});
}
std::expected<void, ReachError> check_item(const OpenItem&) { return std::unexpected(ReachError{false, kPending}); }
std::expected<std::string, ReachError> current_path(const OpenItem&) {
    return std::unexpected(ReachError{false, kPending});
}
std::expected<void, ReachError> check_path(const OpenItem&, std::string_view) {
    return std::unexpected(ReachError{false, kPending});
}
std::expected<DirHandle, SysError> open_listing(const DirHandle&) { return std::unexpected(kPending); }
// No path is reported as lying within a mount.
std::optional<std::string> mount_within(std::string_view) { return std::nullopt; }

}  // namespace qd::platform
