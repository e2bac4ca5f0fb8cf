// Registration of the item and shell commands in the command table.

#include "commands/item_commands.h"
#include "platform/paths.h"
#include "commands/table.h"
#include "platform/menu_entry.h"

namespace qd::commands {

namespace {

// Shares one error path for every command with a value: an error passes through unchanged, a
// success is turned into JSON text by the writer given for that command.
template <class T>
host::Reply as_reply(std::expected<T, CommandError> r, std::string (*json)(const T&)) {
    if (!r) return std::unexpected(std::move(r.error()));
    return json(*r);
}

// For actions that return nothing, success answers the JSON null literal.
host::Reply null_reply(std::expected<void, CommandError> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::string(kJsonNull);
}

std::string status_json(const ContextMenuStatus& s) { return json_string(status_text(s)); }
// The record's object is written first, then the delta is spliced in as its last member; an empty
// delta becomes "delta":null.
std::string renamed_json(const RenameResult& r) {
    std::string out = node_record_json(r.record);
    append_delta_member(out, r.delta);
    return out;
}
std::string delete_json(const DeleteResult& r) { return delete_result_json(r); }

const ArgSpec kGeneration{"generation", ArgType::U64};
const ArgSpec kId{"id", ArgType::U32};

}  // namespace

// Points each service at the platform's desktop instance; mount_within keeps the default from the
// struct.
ShellServices desktop_services() {
    ShellServices s;
    s.trash = &platform::desktop_trash();
    s.clipboard = &platform::desktop_clipboard();
    s.file_manager = &platform::desktop_file_manager();
    s.menu_store = platform::user_menu_entry_store();
    s.executable_path = &platform::executable_path;
    return s;
}

// The program's own registration, with the real desktop services.
void register_item_commands(CommandTable& table) { register_item_commands(table, desktop_services()); }

void register_item_commands(CommandTable& table, ShellServices services) {
    // The services are moved into one shared const object so every handler capturing `sv` uses the
    // same one, and it lives as long as any handler does.
    auto sv = std::make_shared<const ShellServices>(std::move(services));

    table.add("delete_node", Mode::Task, {kGeneration, kId, {"permanent", ArgType::Bool}},
              [sv](const Args& a, CommandContext& ctx) {
                  // A false or unset "permanent" means the item goes to the recycle bin.
                  const Delete mode = a.boolean("permanent") ? Delete::Permanent : Delete::ToRecycleBin;
                  return as_reply(delete_node(ctx.state, *sv, a.u64("generation"), a.u32("id"), mode), delete_json);
              });
    // Rename needs no desktop service, so this handler captures nothing.
    table.add("rename_node", Mode::Task, {kGeneration, kId, {"name", ArgType::String}},
              [](const Args& a, CommandContext& ctx) {
                  return as_reply(rename_with_delta(ctx.state, a.u64("generation"), a.u32("id"), a.text("name")),
                                  renamed_json);
              });
    table.add("clipboard_node", Mode::Task, {kGeneration, kId, {"cut", ArgType::Bool}},
              [sv](const Args& a, CommandContext& ctx) {
                  // "cut" true puts the item on the clipboard to be moved, false to be copied.
                  const ClipOp op = a.boolean("cut") ? ClipOp::Cut : ClipOp::Copy;
                  return null_reply(clipboard_node(ctx.state, *sv, ctx.host, a.u64("generation"), a.u32("id"), op));
              });
    table.add("reveal", Mode::Task, {kGeneration, kId}, [sv](const Args& a, CommandContext& ctx) {
        return null_reply(reveal(ctx.state, *sv, a.u64("generation"), a.u32("id")));
    });
    table.add("properties", Mode::Task, {kGeneration, kId}, [sv](const Args& a, CommandContext& ctx) {
        return null_reply(properties(ctx.state, *sv, ctx.host, a.u64("generation"), a.u32("id")));
    });
    // Needs neither the stored tree nor the services; the drive list's JSON array is the whole
    // answer.
    table.add("list_drives", Mode::Task, {}, [](const Args&, CommandContext&) -> host::Reply {
        return drive_list_json(list_drives());
    });
    table.add("context_menu_status", Mode::Task, {}, [sv](const Args&, CommandContext&) {
        return as_reply(context_menu_status(*sv), status_json);
    });
    // The answer is the menu entry's status after the change, written by the same writer as
    // context_menu_status.
    table.add("set_context_menu", Mode::Task, {{"enabled", ArgType::Bool}}, [sv](const Args& a, CommandContext&) {
        const MenuChange change = a.boolean("enabled") ? MenuChange::Add : MenuChange::Remove;
        return as_reply(set_context_menu(*sv, change), status_json);
    });
}

}  // namespace qd::commands
