// rename_node and the naming rules. On Windows the rules are the strictest of the common file
// systems (Windows, exFAT, SMB shares); elsewhere a name is refused only for what the system
// itself cannot store, so names that are legal there (a colon, a trailing dot) stay possible.

#include <array>

#include "commands/item_commands.h"
#include "commands/item_lookup.h"
#include "commands/json_writer.h"
#include "commands/runtime.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace qd::commands {

namespace {

// These are matched against the part of a name before its first dot, with trailing white space
// removed. ASCII letters are compared without case, so "con.txt" and "Com1 .log" are both refused.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0, len = 0; pos < s.size(); pos += len) out.push_back(platform::decode_code_point(s, pos, len));
    return out;
}

// Only ASCII a to z are folded to upper case, so a name with any other letter never matches. The
// lengths must agree in code points first.
bool equals_ascii_ci(const std::vector<char32_t>& a, std::string_view upper) {
    if (a.size() != upper.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char32_t c = a[i];
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        if (c != static_cast<unsigned char>(upper[i])) return false;
    }
    return true;
}

std::string forbidden_message() {
    std::string m = "A name cannot contain";
    for (char c : kInvalidNameChars) {
        m.push_back(' ');
        m.push_back(c);
    }
    return m;
}

// POSIX: any bytes but "/" and NUL, not "." or "..", at most 255 bytes. Spaces are names like
// any other, so only the empty name asks for one.
std::optional<std::string> validate_posix_name(std::string_view name) {
    // Only the empty name counts as blank here; a name made of spaces passes.
    if (name.empty()) return "Enter a name.";
    if (name.find('/') != std::string_view::npos) return "A name cannot contain /.";
    if (name.find('\0') != std::string_view::npos) return "A name cannot contain a null character.";
    if (name == "." || name == "..") return "The names . and .. are taken by every folder.";
    // The limit is counted in bytes, not characters, so multi-byte UTF-8 names reach it sooner.
    if (name.size() > kMaxPosixNameBytes) return "The name is too long: at most 255 bytes.";
    return std::nullopt;
}

std::optional<std::string> validate_windows_name(std::string_view name) {
    const std::vector<char32_t> cps = code_points(name);

    // Trimming here only decides whether the name is blank. The later checks use the untrimmed
    // code points, so leading spaces are kept and a trailing space is refused below.
    std::size_t first = 0, last = cps.size();
    while (first < last && platform::is_white_space(cps[first])) ++first;
    while (last > first && platform::is_white_space(cps[last - 1])) --last;
    if (first == last) return "Enter a name.";

    for (char32_t c : cps) {
        // C0 and C1 control characters and DEL are refused. Only ASCII code points are looked up
        // in kInvalidNameChars, since casting a larger one to char could match an unrelated byte.
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (control || (c < 0x80 && kInvalidNameChars.find(static_cast<char>(c)) != std::string_view::npos))
            return forbidden_message();
    }

    if (name == "." || name == ".." || cps.back() == '.' || cps.back() == ' ')
        return "A name cannot end with a dot or a space.";

    std::vector<char32_t> stem;
    for (char32_t c : cps) {
        if (c == '.') break;
        stem.push_back(c);
    }
    while (!stem.empty() && platform::is_white_space(stem.back())) stem.pop_back();
    for (std::string_view reserved : kReservedNames)
        if (equals_ascii_ci(stem, reserved)) return "This name is reserved by Windows.";

    // The length is counted in UTF-16 units, and a code point above U+FFFF takes two. A name of
    // 200 such code points therefore counts as 400.
    std::size_t units = 0;
    for (char32_t c : cps) units += c >= 0x10000 ? 2 : 1;
    if (units > kMaxNameUnits) return "The name is too long.";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_name(std::string_view name, platform::NameRules rules) {
    return rules == platform::NameRules::Windows ? validate_windows_name(name) : validate_posix_name(name);
}

// Applies the rules of the platform the program runs on.
std::optional<std::string> validate_name(std::string_view name) { return validate_name(name, platform::name_rules()); }

std::expected<RenameResult, CommandError> rename_with_delta(AppState& state, std::uint64_t generation,
                                                          std::uint32_t id, std::string_view name) {
    // The name is checked before the tree is locked or the busy flag is taken, so a refused name
    // touches nothing.
    if (auto message = validate_name(name)) return std::unexpected(std::move(*message));

    const std::shared_ptr<TreeSlot> slot = state.stored_scan;
    std::optional<ItemRef> located;
    {
        TreeGuard tree = lock_tree(*slot);
        auto item = locate_item(tree, generation, id, RootPolicy::Refuse, GonePolicy::Report);
        if (!item) return std::unexpected(item.error());
        located = std::move(*item);
    }
    const std::string& old_path = located->path;

    // The busy flag is taken only after the item is found. A stale id or a root item fails without
    // claiming it.
    auto busy = acquire_busy(state.busy);
    if (!busy) return std::unexpected(busy.error());

    // The log keeps the code; the user reads the message (on Windows in the shell's words).
    const auto failed = [&](platform::SysError e) -> CommandError {
        log_line("ERROR: rename failed for " + old_path + ": " + platform::error_display(e));
        if (platform::is_name_taken(e)) return "An item named " + std::string(name) + " already exists here.";
        return "Could not rename: " + platform::error_message(e);
    };
    // run hands back the task's own result, which the references captured by the task rely on.
    auto done = state.tree_worker->run([&]() -> std::expected<RenameResult, CommandError> {
        // An item that is simply gone fails as the system's rename of it would.
        if (located->gone) return std::unexpected(failed(*located->gone));
        // The rename happens in the folder that was reached, to the entry checked just before.
        if (auto same = platform::check_item(located->opened); !same) {
            if (same.error().gone) return std::unexpected(failed(same.error().error));
            return std::unexpected(reach_message(old_path, same.error()));
        }
        if (auto moved = platform::rename_item(located->opened, name); !moved)
            return std::unexpected(failed(moved.error()));
        log_line("renamed: " + old_path + " -> " + std::string(name));

        // The tree is locked again only after the rename on disk. The generation and id are
        // checked anew, because the stored tree may have been replaced or the node dropped
        // meanwhile; the disk then keeps the new name even though Stale is returned.
        TreeGuard tree = lock_tree(*slot);
        auto stored = check_generation(tree, generation);
        if (!stored) return std::unexpected(stored.error());
        scan::ScanTree& t = (*stored)->tree;
        if (!t.is_live(id) || !t.node(id).has_parent()) return std::unexpected(CommandError::Code::Stale);
        scan::TreeDelta delta;
        // The rename is recorded in delta, which is returned as JSON together with the node's new
        // record.
        t.set_node_name(id, name, &delta);
        auto record = t.node_record(id);
        if (!record) return std::unexpected(CommandError::Code::Stale);
        return RenameResult{std::move(*record), tree_delta_json(t, generation, delta)};
    });
    if (!done) return std::unexpected(failed_task_text(done.error()));
    return std::move(*done);
}

// Same as rename_with_delta, but only the node's record is returned and the delta is dropped.
std::expected<scan::NodeRecord, CommandError> rename_node(AppState& state, std::uint64_t generation,
                                                          std::uint32_t id, std::string_view name) {
    auto r = rename_with_delta(state, generation, id, name);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->record);
}

}  // namespace qd::commands
