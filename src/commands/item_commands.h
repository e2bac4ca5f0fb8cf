#pragma once
// The commands that act on one item of the tree or on the desktop: delete, rename, clipboard,
// reveal and properties, the drive list and the file managers' menu entry.
//
// Each keeps the same order of checks: "STALE" before "NO_RECYCLE_BIN" before "BUSY", name
// validation before anything else for a rename. The functions block; the command table runs
// them as tasks of the command runtime.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/json_writer.h"
#include "commands/state.h"
#include "host/host.h"
#include "platform/clipboard.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/menu_entry.h"
#include "platform/shell.h"
#include "platform/trash.h"
#include "platform/words.h"

namespace qd::commands {

class CommandTable;

// The desktop services the item commands use: the real ones for the program, fakes in tests.
struct ShellServices {
    platform::Trash* trash = nullptr;
    // Used only on the window thread.
    platform::Clipboard* clipboard = nullptr;
    platform::FileManager* file_manager = nullptr;
    std::shared_ptr<platform::MenuEntryStore> menu_store;
    std::expected<std::string, platform::SysError> (*executable_path)() = nullptr;
    // The first mount point at or below a real path, if any (reads the mount table).
    std::function<std::optional<std::string>(std::string_view)> mount_within = platform::mount_within;
};

// The user's own desktop: GIO trash, GTK clipboard, the session's file manager, menu entries
// under $XDG_DATA_HOME, the running program file.
ShellServices desktop_services();

// Adds delete_node, rename_node, clipboard_node, reveal, properties, list_drives,
// context_menu_status and set_context_menu to the table.
void register_item_commands(CommandTable& table, ShellServices services);
void register_item_commands(CommandTable& table);

// ---- delete_node ----
enum class Delete { ToRecycleBin, Permanent };
std::expected<DeleteResult, CommandError> delete_node(AppState& state, const ShellServices& services,
                                                      std::uint64_t generation, std::uint32_t id, Delete mode);

// ---- rename_node ----
inline constexpr std::string_view kInvalidNameChars = "<>:\"/\\|?*";
inline constexpr std::size_t kMaxNameUnits = 255;
inline constexpr std::size_t kMaxPosixNameBytes = 255;
// The first naming rule `name` breaks, as the sentence to show; nothing when it is fine. The
// rules are those of the platform the program runs on, or the ones named.
std::optional<std::string> validate_name(std::string_view name);
std::optional<std::string> validate_name(std::string_view name, platform::NameRules rules);
std::expected<scan::NodeRecord, CommandError> rename_node(AppState& state, std::uint64_t generation,
                                                          std::uint32_t id, std::string_view name);
// The same, with the change as tree_delta_json gives it (the command's answer carries both).
struct RenameResult {
    scan::NodeRecord record;
    std::string delta;
};
std::expected<RenameResult, CommandError> rename_with_delta(AppState& state, std::uint64_t generation,
                                                            std::uint32_t id, std::string_view name);

// ---- clipboard_node ----
enum class ClipOp { Copy, Cut };
inline constexpr int kClipboardAttempts = 10;
inline constexpr int kClipboardRetryMs = 20;
// The clipboard steps themselves; runs on the window thread.
std::expected<void, std::string> put_item_on_clipboard(platform::Clipboard& clipboard, std::string_view path,
                                                       ClipOp op);
std::expected<void, CommandError> clipboard_node(AppState& state, const ShellServices& services,
                                                 host::Host& host, std::uint64_t generation,
                                                 std::uint32_t id, ClipOp op);

// ---- reveal and properties ----
std::expected<void, CommandError> reveal(AppState& state, const ShellServices& services,
                                         std::uint64_t generation, std::uint32_t id);
std::expected<void, CommandError> properties(AppState& state, const ShellServices& services,
                                             host::Host& host, std::uint64_t generation, std::uint32_t id);

// ---- list_drives ----
std::vector<DriveRecord> list_drives();

// ---- context_menu_status / set_context_menu ----
enum class ContextMenuStatus { Enabled, Disabled, Stale };
std::string_view status_text(ContextMenuStatus s);
ContextMenuStatus menu_status(platform::MenuEntryStore& store, std::string_view exe);
std::expected<ContextMenuStatus, CommandError> context_menu_status(const ShellServices& services);
enum class MenuChange { Add, Remove };
std::expected<ContextMenuStatus, CommandError> set_context_menu(const ShellServices& services, MenuChange change);

}  // namespace qd::commands
