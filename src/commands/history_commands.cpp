#include "commands/live_updates.h"
#include "commands/history_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "commands/json_writer.h"
#include "commands/state.h"
#include "history/diff.h"
#include "history/interchange.h"
#include "history/snapshot.h"
#include "log/log.h"
#include "platform/path.h"
#include "platform/paths.h"

namespace qd::commands {

namespace {

host::Reply fail(const CommandError& error) { return std::unexpected(error.text()); }

std::filesystem::path file_path(const std::string& text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool ends_with_ci(std::string_view s, std::string_view ext) {
    if (s.size() < ext.size()) return false;
    return std::equal(ext.begin(), ext.end(), s.end() - static_cast<std::ptrdiff_t>(ext.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// A saved scan or an export, told apart by their first bytes. The error is a sentence.
std::expected<history::Snapshot, std::string> load(const std::string& path) {
    std::ifstream in(file_path(path), std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{} cannot be opened.", path));
    auto r = in.peek() == 'Q' ? history::read_snapshot(in) : history::read_export_json(in);
    if (!r) return std::unexpected(fmt::format("{} cannot be read as a scan. {}", path, r.error()));
    return r;
}

std::optional<std::string> typed_file(const std::string& path) {
    if (platform::path::root_length(path, platform::native_path_style()) == 0) return std::nullopt;
    return path;
}

host::Reply save_scan(AppState& state, std::uint64_t generation, std::optional<std::string> path) {
    std::string target;
    if (path) {
        if (!typed_file(*path)) return fail(fmt::format("{} is not a full path.", *path));
        target = *path;
    }
    TreeGuard tree = lock_tree(*state.stored_scan);
    auto stored = check_generation(tree, generation);
    if (!stored) return fail(stored.error());
    const scan::ScanTree& t = (*stored)->tree;
    const std::int64_t now = now_ms();
    if (!path) {
        const std::string folder = history_folder();
        std::error_code ec;
        std::filesystem::create_directories(file_path(folder), ec);
        if (ec) return fail(fmt::format("The history folder {} cannot be made: {}.", folder, ec.message()));
        // Sorts by time; the generation tells two saves of one second apart.
        const std::string stamp = history::iso_time(now).substr(0, 19);
        std::string name = fmt::format("{}-{}{}", stamp, generation, history::kSnapshotExtension);
        std::replace(name.begin(), name.end(), ':', '-');
        target = platform::path::join(folder, name);
    }
    std::ofstream out(file_path(target), std::ios::binary | std::ios::trunc);
    if (!out) return fail(fmt::format("{} cannot be written.", target));
    std::expected<void, std::string> written;
    if (ends_with_ci(target, ".json")) written = history::write_export_json(out, t, history::info_for(t, now));
    else if (ends_with_ci(target, ".csv")) written = history::write_csv(out, t);
    else if (ends_with_ci(target, history::kSnapshotExtension)) written = history::write_snapshot(out, t, history::info_for(t, now));
    else return fail(fmt::format("{} must end in .qscan, .json or .csv.", target));
    out.close();
    if (!written || out.fail()) return fail(fmt::format("{} could not be written.", target));
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file_path(target), ec);
    log_line(fmt::format("scan saved: {}", target));
    std::string json = "{\"path\":";
    append_json_string(json, target);
    fmt::format_to(std::back_inserter(json), ",\"bytes\":{},\"items\":{}}}", ec ? 0 : bytes, t.node(0).files + t.node(0).dirs + 1);
    return json;
}

host::Reply open_scan(CommandContext& ctx, const std::string& path) {
    AppState& state = ctx.state;
    if (!typed_file(path)) return fail(fmt::format("{} is not a full path.", path));
    auto busy = acquire_busy(state.busy);
    if (!busy) return std::unexpected(busy.error());
    // Read and stored on the tree worker, like a scan: one change of the tree at a time.
    std::optional<scan::NodeRecord> root;
    std::uint64_t generation = 0;
    auto outcome = state.tree_worker->run([&]() -> std::expected<void, std::string> {
        auto loaded = load(path);
        if (!loaded) return std::unexpected(loaded.error());
        root = loaded->tree.node_record(0);
        generation = state.generation.fetch_add(1) + 1;
        TreeGuard tree = lock_tree(*state.stored_scan);
        tree.stored() = StoredScan{std::move(loaded->tree), generation};
        tree.unlock();
        // A saved scan shows the disk as it was: it is not watched.
        if (state.live) state.live->tree_replaced();
        return {};
    });
    busy->release();
    if (!outcome) {
        log_line(fmt::format("ERROR: opening a saved scan failed: {}", outcome.error()));
        return fail("The saved scan could not be opened. See quendrile.log.");
    }
    if (!*outcome) return fail(outcome->error());
    log_line(fmt::format("scan opened: {}", path));
    return scan_result_json(ScanResult{generation, std::move(*root)});
}

host::Reply list_history() {
    struct Saved {
        std::string path;
        history::SnapshotInfo info;
        std::uint64_t bytes;
    };
    std::vector<Saved> saved;
    std::error_code ec;
    const std::string folder = history_folder();
    for (std::filesystem::directory_iterator it(file_path(folder), ec), end; !ec && it != end; it.increment(ec)) {
        const std::u8string u8 = it->path().u8string();
        const std::string path(u8.begin(), u8.end());
        if (!ends_with_ci(path, history::kSnapshotExtension)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto info = history::read_snapshot_info(bytes);
        if (!info) {
            log_line(fmt::format("WARN: saved scan {} left out of the history: {}", path, info.error()));
            continue;
        }
        saved.push_back({path, std::move(*info), bytes.size()});
    }
    std::sort(saved.begin(), saved.end(), [](const Saved& a, const Saved& b) {
        if (a.info.scanned_at != b.info.scanned_at) return a.info.scanned_at > b.info.scanned_at;
        return a.path > b.path;
    });
    std::string json = "[";
    for (const Saved& s : saved) {
        if (json.size() > 1) json += ',';
        json += "{\"path\":";
        append_json_string(json, s.path);
        json += ",\"rootPath\":";
        append_json_string(json, s.info.root_path);
        json += ",\"scannedAt\":";
        if (s.info.scanned_at == platform::kNoTime) json += "null";
        else append_int(json, s.info.scanned_at);
        fmt::format_to(std::back_inserter(json), ",\"items\":{},\"bytes\":{}}}", s.info.items, s.bytes);
    }
    json += ']';
    return json;
}

host::Reply compare_scans(AppState& state, std::uint64_t generation, const std::string& path) {
    if (!typed_file(path)) return fail(fmt::format("{} is not a full path.", path));
    auto old_scan = load(path);
    if (!old_scan) return fail(old_scan.error());
    TreeGuard tree = lock_tree(*state.stored_scan);
    auto stored = check_generation(tree, generation);
    if (!stored) return fail(stored.error());
    return diff_json(old_scan->tree, (*stored)->tree);
}

}  // namespace

std::string history_folder() { return platform::path::join(platform::log_folder(), "history"); }

std::string diff_json(const scan::ScanTree& old_tree, const scan::ScanTree& new_tree) {
    const std::vector<history::Change> changes = history::diff_trees(old_tree, new_tree);
    std::string out = "{\"old\":";
    append_node_record(out, *old_tree.node_record(0));
    out += ",\"new\":";
    append_node_record(out, *new_tree.node_record(0));
    out += ",\"changes\":[";
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const history::Change& c = changes[i];
        if (i) out += ',';
        out += "{\"path\":";
        append_json_string(out, c.path);
        fmt::format_to(std::back_inserter(out), ",\"sizeDelta\":{},\"allocatedDelta\":{},\"filesDelta\":{},\"state\":\"{}\"}}",
                       c.size, c.allocated, c.files, history::to_string(c.state));
    }
    out += "]}";
    return out;
}

void register_history_commands(CommandTable& table) {
    table.add("save_scan", Mode::Task, {{"generation", ArgType::U64}, {"path", ArgType::String, Presence::Optional}},
              [](const Args& a, CommandContext& ctx) -> host::Reply {
                  return save_scan(ctx.state, a.u64("generation"),
                                   a.has("path") ? std::optional<std::string>(a.text("path")) : std::nullopt);
              });
    table.add("open_scan", Mode::Task, {{"path", ArgType::String}},
              [](const Args& a, CommandContext& ctx) -> host::Reply { return open_scan(ctx, a.text("path")); });
    table.add("list_history", Mode::Task, {},
              [](const Args&, CommandContext&) -> host::Reply { return list_history(); });
    table.add("compare_scans", Mode::Task, {{"generation", ArgType::U64}, {"path", ArgType::String}},
              [](const Args& a, CommandContext& ctx) -> host::Reply {
                  return compare_scans(ctx.state, a.u64("generation"), a.text("path"));
              });
}

}  // namespace qd::commands
