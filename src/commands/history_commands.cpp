/*
 * Saves, opens, lists and compares scans for the page. A save reads the stored tree under the
 * shared lock and writes it as .qscan, .json or .csv, either to a typed path or to a subfolder of
 * the history folder named by a hash of the scanned folder's path, which is then pruned to
 * kHistoryKept files. Opening a file, whether from a path or from base64 parts sent by the page,
 * runs on the tree worker under the busy guard and makes the loaded tree the stored scan under a
 * new generation. A comparison keeps the saved scan in HistoryHold, in AppState behind
 * history_lock; compare_folder and compare_map then match live items to old ones by their on-disk
 * names. Whenever both locks are held, the tree lock is taken first.
 */
#include "commands/live_updates.h"
#include "commands/history_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "commands/item_lookup.h"
#include "commands/json_writer.h"
#include "commands/scan_commands.h"
#include "commands/scan_options.h"
#include "commands/state.h"
#include "history/diff.h"
#include "history/interchange.h"
#include "history/snapshot.h"
#include "log/log.h"
#include "platform/path.h"
#include "platform/paths.h"

namespace qd::commands {

// The saved scan the stored one is compared with, and files on their way between the page and
// the program in browser mode (which has no file dialogs of its own: the browser's download and
// file picker stand in, and the bytes travel through commands).
struct HistoryHold {
    // The saved scan being compared, its path (empty when the file came from the page) and a cache
    // of old folders' children by name, filled by old_counterpart.
    struct Compared {
        history::Snapshot saved;
        std::string path;
        // The children of an old folder by their on-disk name, made the first time it is asked for.
        std::unordered_map<scan::NodeId, std::unordered_map<std::string_view, scan::NodeId>> by_name;
    };
    // Set by compare_with, replacing any earlier comparison together with its cache; reset by
    // end_compare.
    std::optional<Compared> compared;
    // The whole file made for a download through scan_file_part, keyed by generation and form;
    // `name` is the suggested file name and `bytes` the file's contents.
    struct Outgoing {
        std::uint64_t generation = 0;
        std::string format, name, bytes;
    };
    std::optional<Outgoing> outgoing;
    // Decoded bytes of a file the page is sending, gathered part by part; its size is the offset
    // the next part must carry.
    std::string incoming;
};

namespace {

host::Reply fail(const CommandError& error) { return std::unexpected(error.text()); }

// The text is read as UTF-8, so non-ASCII names reach the file system as the page typed them on
// every platform.
std::filesystem::path file_path(const std::string& text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Milliseconds since 1970 by the system clock, the unit the saved times use.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Only `s` is lowered, so `ext` must be given in lowercase: "Scan.JSON" ends with ".json", but
// nothing ends with ".JSON".
bool ends_with_ci(std::string_view s, std::string_view ext) {
    if (s.size() < ext.size()) return false;
    return std::equal(ext.begin(), ext.end(), s.end() - static_cast<std::ptrdiff_t>(ext.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// A saved scan or an export, told apart by their first bytes. The error is a sentence.
std::expected<history::Snapshot, std::string> load(const std::string& path) {
    std::ifstream in(file_path(path), std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{} cannot be opened.", path));
    // The first byte chooses the reader: 'Q' selects the saved-scan reader, anything else is tried
    // as an export.
    auto r = in.peek() == 'Q' ? history::read_snapshot(in) : history::read_export_json(in);
    if (!r) return std::unexpected(fmt::format("{} cannot be read as a scan. {}", path, r.error()));
    return r;
}

// Only an absolute path (non-zero root length in the platform's style) is accepted, and it is
// returned unchanged; relative paths are refused rather than resolved against some current folder.
std::optional<std::string> typed_file(const std::string& path) {
    if (platform::path::root_length(path, platform::native_path_style()) == 0) return std::nullopt;
    return path;
}

// When the tree's scan was made: a saved scan's own date, else now (the scan has just ended or
// been changed since).
std::int64_t scan_time(const scan::ScanTree& t) {
    // A saved scan that carries no time of its own (kNoTime) is dated now, like a fresh scan.
    if (t.saved_at() && *t.saved_at() != platform::kNoTime) return *t.saved_at();
    return now_ms();
}

// The file's bytes in the form its extension names (.qscan, .json, .csv).
std::expected<void, std::string> write_as(std::ostream& out, std::string_view form, const scan::ScanTree& t) {
    const std::int64_t at = scan_time(t);
    if (form == ".json") return history::write_export_json(out, t, history::info_for(t, at));
    if (form == ".csv") return history::write_csv(out, t);
    // Any form other than .json and .csv, .qscan included, is written as a saved scan.
    return history::write_snapshot(out, t, history::info_for(t, at));
}

// The list's own spelling is returned, not the path's, so "A.JSON" gives ".json", which write_as
// compares exactly.
std::optional<std::string_view> form_of(std::string_view path) {
    for (std::string_view form : {std::string_view(".json"), std::string_view(".csv"), history::kSnapshotExtension})
        if (ends_with_ci(path, form)) return form;
    return std::nullopt;
}

// The subfolder of the history folder that keeps one scanned folder's scans: named by a hash of
// the folder's path, so any path makes a plain file name.
std::string folder_history(std::string_view root_path) {
    // A 64-bit hash: each byte is XORed in and then multiplied, and the result is written as 16
    // hex digits; one path always gives the same folder, and two paths may share one, which
    // list_history sorts out.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : root_path) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return platform::path::join(history_folder(), fmt::format("{:016x}", h));
}

// The saved scans in a folder's history, their names sorting oldest first.
std::vector<std::filesystem::path> kept_files(const std::string& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // An error in reading the folder ends the listing quietly, so a missing folder gives an empty
    // list.
    for (std::filesystem::directory_iterator it(file_path(folder), ec), end; !ec && it != end; it.increment(ec)) {
        const std::u8string u8 = it->path().filename().u8string();
        if (ends_with_ci(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()), history::kSnapshotExtension))
            files.push_back(it->path());
    }
    // Names begin with the save's time, so sorting the paths puts the oldest first, as
    // prune_history needs.
    std::sort(files.begin(), files.end());
    return files;
}

// The history file's path for a save of the tree now; its folder made.
std::expected<std::string, std::string> history_target(const scan::ScanTree& t, std::uint64_t generation) {
    if (platform::data_folder().empty())
        return std::unexpected(std::string("Scans cannot be kept: there is no folder for the program's data."));
    const std::string folder = folder_history(t.root_path());
    std::error_code ec;
    // A folder that already exists is not an error; only a failure to make it refuses the save.
    std::filesystem::create_directories(file_path(folder), ec);
    if (ec) return std::unexpected(fmt::format("The history folder {} cannot be made: {}.", folder, ec.message()));
    // Sorts by time; the generation tells two saves of one second apart.
    std::string stamp = history::iso_time(now_ms()).substr(0, 19);
    // Colons cannot appear in Windows file names, so "HH:MM:SS" in the time becomes "HH-MM-SS".
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    // The generation is padded to 12 digits, so saves within one second also sort in order:
    // generation 7 is written "000000000007".
    return platform::path::join(folder, fmt::format("{}-{:012}{}", stamp, generation, history::kSnapshotExtension));
}

// Takes the oldest of a folder's kept scans away until kHistoryKept are left.
void prune_history(const std::string& folder) {
    // Only the newest kHistoryKept stay: were kHistoryKept 3 with 5 files, i runs 0 and 1 and the
    // two oldest go; a failed removal is only logged.
    std::vector<std::filesystem::path> files = kept_files(folder);
    for (std::size_t i = 0; i + kHistoryKept < files.size(); ++i) {
        std::error_code ec;
        std::filesystem::remove(files[i], ec);
        if (ec) log_line(fmt::format("WARN: an old kept scan could not be removed: {}", ec.message()));
    }
}

// With a path, the file goes there and must be absolute and end in a known form; without one, it
// is a kept scan in the folder's history, and old ones are pruned after it is written.
host::Reply save_scan(AppState& state, std::uint64_t generation, std::optional<std::string> path) {
    std::string target;
    if (path) {
        if (!typed_file(*path)) return fail(fmt::format("{} is not a full path.", *path));
        if (!form_of(*path)) return fail(fmt::format("{} must end in .qscan, .json or .csv.", *path));
        target = *path;
    }
    // Saving only reads the tree: pages, the map and other reads go on meanwhile.
    const SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
    // Refuses when the stored scan is no longer the generation the page asked about, so a save
    // never writes a different tree than the one shown.
    auto stored = check_generation(tree, generation);
    if (!stored) return fail(stored.error());
    const scan::ScanTree& t = (*stored)->tree;
    if (!path) {
        auto kept = history_target(t, generation);
        if (!kept) return fail(kept.error());
        target = std::move(*kept);
    }
    // Truncating replaces an existing file of that name instead of leaving old bytes after the new
    // ones.
    std::ofstream out(file_path(target), std::ios::binary | std::ios::trunc);
    if (!out) return fail(fmt::format("{} cannot be written.", target));
    std::expected<void, std::string> written = write_as(out, *form_of(target), t);
    // Closing flushes what is still buffered, so a failed final write is seen by out.fail() below.
    out.close();
    // A failed write removes the partial file, so neither the typed path nor the history holds a
    // broken scan.
    if (!written || out.fail()) {
        std::error_code ignored;
        std::filesystem::remove(file_path(target), ignored);
        return fail(fmt::format("{} could not be written.", target));
    }
    if (!path) prune_history(folder_history(t.root_path()));
    std::error_code ec;
    // A size that cannot be read is reported as 0 bytes; the save itself succeeded.
    const auto bytes = std::filesystem::file_size(file_path(target), ec);
    log_line(fmt::format("scan saved: {}", target));
    std::string json = "{\"path\":";
    append_json_string(json, target);
    // The item count adds 1 for the scanned folder itself to the root's files and folders.
    fmt::format_to(std::back_inserter(json), ",\"bytes\":{},\"items\":{}}}", ec ? 0 : bytes, t.node(0).files + t.node(0).dirs + 1);
    return json;
}

// Makes what `read` gives the stored scan: a read-only view of the past (see saved_scan_message).
host::Reply store_saved(CommandContext& ctx, const std::string& what,
                        const std::function<std::expected<history::Snapshot, std::string>()>& read) {
    AppState& state = ctx.state;
    // The busy guard turns the request away while another scan or tree change holds it.
    auto busy = acquire_busy(state.busy);
    if (!busy) return std::unexpected(busy.error());
    // Read and stored on the tree worker, like a scan: one change of the tree at a time.
    std::optional<scan::NodeRecord> root;
    std::uint64_t generation = 0;
    // Two layers of failure: the outer expected fails when the worker itself could not run the job
    // (logged, generic sentence), the inner one carries the reader's sentence about the file.
    auto outcome = state.tree_worker->run([&]() -> std::expected<void, std::string> {
        auto loaded = read();
        if (!loaded) return std::unexpected(loaded.error());
        // Marking the tree with its save time is what lets keep_scan skip it and scan_time date
        // it.
        loaded->tree.set_saved_at(loaded->info.scanned_at);
        // The options the scan was made with stay with it (shown with it, kept by a save of it).
        scan::ScanOptions options;
        for (const std::string& word : loaded->info.options) {
            // "--exclude=" is 10 characters, so substr(10) leaves the pattern: "--exclude=cache"
            // gives "cache".
            if (word.starts_with("--exclude=")) options.exclude.push_back(word.substr(10));
            else if (word == "--one-file-system") options.one_file_system = true;
        }
        if (!options.exclude.empty() || options.one_file_system)
            if (auto rules = compile_scan_options(std::move(options))) loaded->tree.set_rules(std::move(*rules));
        // The root's record is taken before the tree is moved into the stored scan, so the reply
        // can be built after the locks are gone.
        root = loaded->tree.node_record(0);
        // fetch_add returns the old value, so adding 1 makes this the new generation every later
        // request must name.
        generation = state.generation.fetch_add(1) + 1;
        // The exclusive lock is held only for the swap itself; the reading above ran without it.
        TreeGuard tree = lock_tree(*state.stored_scan);
        tree.stored() = StoredScan{std::move(loaded->tree), generation};
        tree.unlock();
        // A saved scan shows the disk as it was: it is not watched.
        if (state.live) state.live->tree_replaced();
        return {};
    });
    // The busy guard is let go once the worker has finished, before the reply is logged and
    // written.
    busy->release();
    if (!outcome) {
        log_line(fmt::format("ERROR: opening a saved scan failed: {}", outcome.error()));
        return fail("The saved scan could not be opened. See quendrile.log.");
    }
    if (!*outcome) return fail(outcome->error());
    log_line(fmt::format("scan opened: {}", what));
    return scan_result_json(ScanResult{generation, std::move(*root)});
}

host::Reply open_scan(CommandContext& ctx, const std::string& path) {
    if (!typed_file(path)) return fail(fmt::format("{} is not a full path.", path));
    return store_saved(ctx, path, [&path] { return load(path); });
}

// With a folder path, only that folder's history subfolder is read; without one, the loose files
// in the history folder and then every subfolder's.
host::Reply list_history(const std::optional<std::string>& root_path) {
    struct Saved {
        std::string path;
        history::SnapshotInfo info;
        std::uint64_t bytes;
    };
    std::vector<Saved> saved;
    std::vector<std::filesystem::path> files;
    if (root_path) {
        files = kept_files(folder_history(*root_path));
    } else {
        // Saves given no folder of their own, then every scanned folder's.
        files = kept_files(history_folder());
        std::error_code ec;
        for (std::filesystem::directory_iterator it(file_path(history_folder()), ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_directory(ec)) {
                const std::u8string u8 = it->path().u8string();
                for (auto& f : kept_files(std::string(u8.begin(), u8.end()))) files.push_back(std::move(f));
            }
    }
    for (const std::filesystem::path& file : files) {
        const std::u8string u8 = file.u8string();
        const std::string path(u8.begin(), u8.end());
        // Each file is read whole and given to read_snapshot_info; a file that does not parse is
        // logged and left out, not reported as an error.
        std::ifstream in(file, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto info = history::read_snapshot_info(bytes);
        if (!info) {
            log_line(fmt::format("WARN: saved scan {} left out of the history: {}", path, info.error()));
            continue;
        }
        // Two folders whose paths share a hash keep their scans side by side.
        if (root_path && info->root_path != *root_path) continue;
        saved.push_back({path, std::move(*info), bytes.size()});
    }
    std::sort(saved.begin(), saved.end(), [](const Saved& a, const Saved& b) {
        // Newest first; saves of one time are ordered by path, descending.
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
        // A scan with no known time is sent as null rather than a number.
        if (s.info.scanned_at == platform::kNoTime) json += "null";
        else append_int(json, s.info.scanned_at);
        fmt::format_to(std::back_inserter(json), ",\"items\":{},\"bytes\":{}}}", s.info.items, s.bytes);
    }
    json += ']';
    return json;
}

host::Reply compare_scans(AppState& state, std::uint64_t generation, const std::string& path) {
    if (!typed_file(path)) return fail(fmt::format("{} is not a full path.", path));
    // The file is read before the tree is locked, so a slow read does not hold others back.
    auto old_scan = load(path);
    if (!old_scan) return fail(old_scan.error());
    TreeGuard tree = lock_tree(*state.stored_scan);
    auto stored = check_generation(tree, generation);
    if (!stored) return fail(stored.error());
    return diff_json(old_scan->tree, (*stored)->tree);
}


// ---- keeping every finished scan ----------------------------------------------------------

bool keeping_history() { return load_bool_setting(kKeepHistoryKey).value_or(true); }

std::string history_options_json(bool keep) {
    std::string out = "{\"keep\":";
    out += keep ? "true" : "false";
    fmt::format_to(std::back_inserter(out), ",\"kept\":{},\"folder\":", kHistoryKept);
    append_json_string(out, history_folder());
    out += '}';
    return out;
}

// The setting defaults to on when never saved; when off, the answer is {"kept":false} and nothing
// is written.
host::Reply keep_scan(AppState& state, std::uint64_t generation) {
    if (!keeping_history()) return std::string("{\"kept\":false}");
    {
        // A saved scan opened again is already kept where it came from.
        const SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
        auto stored = check_generation(tree, generation);
        if (!stored) return fail(stored.error());
        // A tree opened from a saved file carries saved_at and is not kept again.
        if ((*stored)->tree.saved_at()) return std::string("{\"kept\":false}");
    }
    // The shared lock above is already let go, since save_scan takes it again and checks the
    // generation once more.
    auto saved = save_scan(state, generation, std::nullopt);
    if (!saved) return saved;
    return "{\"kept\":true,\"saved\":" + *saved + "}";
}

// ---- comparing with a saved scan -------------------------------------------------------------

HistoryHold& hold_of(AppState& state) {
    // Made on first use; every caller holds history_lock while calling it.
    if (!state.history_hold) state.history_hold = std::make_shared<HistoryHold>();
    return *state.history_hold;
}

// The old item at the place of the live item `id` (the same names from the scanned folder down,
// each of the same kind), or kNoNode.
scan::NodeId old_counterpart(HistoryHold::Compared& c, const scan::ScanTree& live, scan::NodeId id) {
    // The chain runs from the item up to, but not including, the root; for the root itself it is
    // empty and the answer is 0, the old root.
    std::vector<scan::NodeId> chain;
    for (scan::NodeId cur = id; live.node(cur).has_parent(); cur = live.node(cur).parent) chain.push_back(cur);
    const scan::ScanTree& old = c.saved.tree;
    scan::NodeId at = 0;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // Each old folder's children are indexed by disk name only the first time the folder is
        // passed, then reused from by_name for later lookups in this comparison.
        auto [slot, made] = c.by_name.try_emplace(at);
        if (made)
            for (const scan::NodeId k : old.children(at)) slot->second.emplace(old.disk_name(k), k);
        const auto found = slot->second.find(live.disk_name(*it));
        // A name matching an item of the other kind (file against folder) counts as no
        // counterpart, so the live item shows as new.
        if (found == slot->second.end() || old.node(found->second).is_dir() != live.node(*it).is_dir())
            return scan::kNoNode;
        at = found->second;
    }
    return at;
}

// The order is the numbering compare_map sends: Same 0, Grown 1, Shrunk 2, New 3.
enum class Kind { Same, Grown, Shrunk, New };

// The default, all zero and Same, is what compare_map answers for an id that names no live item.
struct ItemChange {
    scan::Delta size = 0, allocated = 0, files = 0;
    Kind kind = Kind::Same;
};

// With no old item, the whole values count as the change and the item is New; otherwise each field
// is now minus before.
ItemChange change_of(const scan::Node& now, const scan::Node* before) {
    ItemChange c;
    if (!before) {
        c = {static_cast<scan::Delta>(now.size), static_cast<scan::Delta>(now.allocated),
             static_cast<scan::Delta>(now.files), Kind::New};
        return c;
    }
    // Both sides are cast to signed before subtracting, so 100 bytes now against 150 before gives
    // -50 and Shrunk rather than a wrapped unsigned value.
    c.size = static_cast<scan::Delta>(now.size) - static_cast<scan::Delta>(before->size);
    c.allocated = static_cast<scan::Delta>(now.allocated) - static_cast<scan::Delta>(before->allocated);
    c.files = static_cast<scan::Delta>(now.files) - static_cast<scan::Delta>(before->files);
    // The kind follows size alone: an item whose allocated size or file count changed at equal
    // size stays Same.
    c.kind = c.size > 0 ? Kind::Grown : c.size < 0 ? Kind::Shrunk : Kind::Same;
    return c;
}

std::string_view kind_text(Kind k) {
    switch (k) {
        case Kind::Grown: return "grown";
        case Kind::Shrunk: return "shrunk";
        case Kind::New: return "new";
        case Kind::Same: break;
    }
    return "same";
}

void append_change(std::string& out, const ItemChange& c) {
    fmt::format_to(std::back_inserter(out), "\"sizeDelta\":{},\"allocatedDelta\":{},\"filesDelta\":{},\"state\":\"{}\"",
                   c.size, c.allocated, c.files, kind_text(c.kind));
}

// The head holds the old root's record, the live root's record and the change between them; then
// the snapshot is kept for later compare_folder and compare_map calls.
host::Reply compare_with(AppState& state, std::uint64_t generation, std::string path,
                         std::expected<history::Snapshot, std::string> saved) {
    if (!saved) return fail(saved.error());
    std::string out = "{\"path\":";
    append_json_string(out, path);
    out += ",\"scannedAt\":";
    if (saved->info.scanned_at == platform::kNoTime) out += "null";
    else append_int(out, saved->info.scanned_at);
    out += ",\"old\":";
    append_node_record(out, *saved->tree.node_record(0));
    {
        // The tree lock is let go at the end of this block, before history_lock is taken below, so
        // the two are never held at once here.
        const SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
        auto stored = check_generation(tree, generation);
        if (!stored) return fail(stored.error());
        const scan::ScanTree& live = (*stored)->tree;
        out += ",\"new\":";
        append_node_record(out, *live.node_record(0));
        // A copy of the old root, so change_of can be given its address.
        const scan::Node before = saved->tree.node(0);
        out += ',';
        append_change(out, change_of(live.node(0), &before));
    }
    out += '}';
    std::lock_guard lock(state.history_lock);
    hold_of(state).compared = HistoryHold::Compared{std::move(*saved), std::move(path), {}};
    return out;
}

host::Reply start_compare(AppState& state, std::uint64_t generation, const std::string& path) {
    if (!typed_file(path)) return fail(fmt::format("{} is not a full path.", path));
    return compare_with(state, generation, path, load(path));
}

// Answers null whether or not a comparison was running.
host::Reply end_compare(AppState& state) {
    std::lock_guard lock(state.history_lock);
    if (state.history_hold) state.history_hold->compared.reset();
    return std::string(kJsonNull);
}

// The pointer stays valid only while the caller holds history_lock.
std::expected<HistoryHold::Compared*, std::string> compared_of(AppState& state) {
    if (!state.history_hold || !state.history_hold->compared)
        return std::unexpected(std::string("No saved scan is being compared."));
    return &*state.history_hold->compared;
}

// The folder's change and each of its live children's that changed, and the old children gone.
host::Reply compare_folder(AppState& state, std::uint64_t generation, std::uint32_t id) {
    // Both locks stay held to the end, the tree's first, so neither tree nor comparison changes
    // while the answer is written.
    const SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
    auto node = resolve(tree, generation, id);
    if (!node) return fail(node.error());
    const scan::ScanTree& live = tree.stored()->tree;
    std::lock_guard lock(state.history_lock);
    auto compared = compared_of(state);
    if (!compared) return fail(compared.error());
    HistoryHold::Compared& c = **compared;
    const scan::ScanTree& old = c.saved.tree;
    const scan::NodeId before = old_counterpart(c, live, *node);
    const std::optional<scan::Node> old_node = before == scan::kNoNode ? std::nullopt : std::optional(old.node(before));
    std::string out = "{\"id\":";
    append_int(out, *node);
    out += ',';
    append_change(out, change_of(live.node(*node), old_node ? &*old_node : nullptr));
    out += ",\"items\":[";
    // Names of old children that a live child matched, including unchanged ones, so only truly
    // missing items are listed as gone.
    std::unordered_map<std::string_view, bool> matched;
    bool first = true;
    for (const scan::NodeId k : live.children(*node)) {
        const scan::Node now = live.node(k);
        if (now.excluded()) continue;  // a saved scan keeps no excluded items: nothing to compare
        scan::NodeId was = scan::kNoNode;
        // When the folder itself has no old counterpart, none of its children can have one, so
        // every child is new without a lookup.
        if (before != scan::kNoNode) was = old_counterpart(c, live, k);
        if (was != scan::kNoNode) matched.emplace(old.disk_name(was), true);
        const std::optional<scan::Node> was_node = was == scan::kNoNode ? std::nullopt : std::optional(old.node(was));
        const ItemChange ch = change_of(now, was_node ? &*was_node : nullptr);
        // Unchanged children are left out of the list but were recorded as matched above.
        if (ch.kind == Kind::Same && ch.allocated == 0 && ch.files == 0) continue;
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        append_int(out, k);
        out += ',';
        append_change(out, ch);
        out += '}';
    }
    out += "],\"gone\":[";
    first = true;
    // Old children not matched by any live child are gone; a new folder has no old children to
    // list.
    if (before != scan::kNoNode)
        for (const scan::NodeId k : old.children(before)) {
            if (matched.contains(old.disk_name(k))) continue;
            const scan::Node was = old.node(k);
            if (!first) out += ',';
            first = false;
            out += "{\"name\":";
            // The display name is sent; disk_name is used only for matching.
            append_json_string(out, old.name(k));
            out += ",\"isDir\":";
            out += was.is_dir() ? "true" : "false";
            fmt::format_to(std::back_inserter(out), ",\"size\":{},\"allocated\":{},\"files\":{},\"dirs\":{}", was.size,
                           was.allocated, was.files, was.dirs);
            out += ",\"modified\":";
            if (was.modified == platform::kNoTime) out += "null";
            else append_int(out, was.modified);
            out += '}';
        }
    out += "]}";
    return out;
}

// For each id of `ids` (decimal, comma-separated: the items of a map), its size change and state
// (0 the same, 1 grown, 2 shrunk, 3 new); an id that names no live item answers state 0.
host::Reply compare_map(AppState& state, std::uint64_t generation, std::string_view ids) {
    const SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
    auto stored = check_generation(tree, generation);
    if (!stored) return fail(stored.error());
    const scan::ScanTree& live = (*stored)->tree;
    std::lock_guard lock(state.history_lock);
    auto compared = compared_of(state);
    if (!compared) return fail(compared.error());
    HistoryHold::Compared& c = **compared;
    std::string sizes = "{\"sizeDelta\":[", kinds = "],\"state\":[";
    bool first = true;
    while (!ids.empty()) {
        // find answers npos when no comma is left, which the min turns into the end of the text.
        const std::size_t comma = std::min(ids.find(','), ids.size());
        const std::string_view part = ids.substr(0, comma);
        ids.remove_prefix(std::min(comma + 1, ids.size()));
        std::uint32_t id = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
        if (ec != std::errc() || end != part.data() + part.size())
            return fail(fmt::format("compare_map: \"{}\" is not an item id.", part));
        ItemChange ch;
        // An id that is not live, or names an excluded item, keeps the default change: 0 and Same.
        if (live.is_live(id) && !live.node(id).excluded()) {
            const scan::NodeId was = old_counterpart(c, live, id);
            const std::optional<scan::Node> was_node =
                was == scan::kNoNode ? std::nullopt : std::optional(c.saved.tree.node(was));
            ch = change_of(live.node(id), was_node ? &*was_node : nullptr);
        }
        if (!first) {
            sizes += ',';
            kinds += ',';
        }
        first = false;
        fmt::format_to(std::back_inserter(sizes), "{}", ch.size);
        append_int(kinds, static_cast<int>(ch.kind));
    }
    return sizes + kinds + "]}";
}

// ---- files through the page (browser mode) ---------------------------------------------------

// A part's bytes before base64: a multiple of three, so the parts' texts join into one.
constexpr std::size_t kPartBytes = (1u << 20) / 3 * 3;
// Opened files are capped at 2^31 bytes in total.
constexpr std::size_t kIncomingLimit = std::size_t{1} << 31;  // what an opened file may hold

// Standard base64 with '=' padding: each 3 bytes become 4 digits, and a final group of n bytes
// gives n + 1 digits and 3 - n '='; one byte gives two digits and "==".
std::string base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// Gathers 6 bits per digit and writes a byte each time 8 are collected; bits left over at the end
// are dropped. Padding may only end the text, at most two '=', and the whole text must be a
// multiple of 4 characters; empty text gives an empty string.
std::optional<std::string> unbase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t v = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (const char ch : text) {
        int d;
        if (ch >= 'A' && ch <= 'Z') d = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') d = ch - '0' + 52;
        else if (ch == '+') d = 62;
        else if (ch == '/') d = 63;
        else if (ch == '=') {
            ++pad;
            continue;
        } else return std::nullopt;
        // A digit after any '=' makes the text unreadable.
        if (pad) return std::nullopt;  // nothing after the padding
        v = (v << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    if (pad > 2 || (text.size() % 4) != 0) return std::nullopt;
    return out;
}

// The file name a download of the tree suggests: the scanned folder's last name and the date.
std::string suggested_name(const scan::ScanTree& t, std::string_view form) {
    // Separators, colons and control characters are taken out of the folder's last name, and an
    // empty result becomes "scan"; the first 10 characters of the scan's time text follow.
    std::string base(platform::path::last_component(t.root_path()));
    std::erase_if(base, [](char ch) { return ch == '/' || ch == '\\' || ch == ':' || static_cast<unsigned char>(ch) < 32; });
    if (base.empty()) base = "scan";
    return fmt::format("{}-{}{}", base, history::iso_time(scan_time(t)).substr(0, 10), form);
}

// {"name", "total", "offset", "data": base64}: the part of the file from `offset` on. The whole
// file is made when offset 0 is asked for, and let go once its last part has been sent.
host::Reply scan_file_part(AppState& state, std::uint64_t generation, const std::string& format, std::uint64_t offset) {
    const std::string form = "." + format;
    if (!form_of(form)) return fail(fmt::format("{} is not a form scans are saved in: qscan, json or csv.", format));
    // The tree's lock before the history's, as every history command takes them.
    const SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
    std::lock_guard lock(state.history_lock);
    HistoryHold& hold = hold_of(state);
    // The file is made afresh at offset 0, or when the held one is for another generation or form;
    // a later offset with no matching file fails, as when another download replaced it.
    if (offset == 0 || !hold.outgoing || hold.outgoing->generation != generation || hold.outgoing->format != form) {
        if (offset != 0) return fail(std::string("The saved scan is no longer being sent; save it again."));
        auto stored = check_generation(tree, generation);
        if (!stored) return fail(stored.error());
        const scan::ScanTree& t = (*stored)->tree;
        std::ostringstream out(std::ios::binary);
        if (auto written = write_as(out, form, t); !written) return fail(written.error());
        hold.outgoing = HistoryHold::Outgoing{generation, form, suggested_name(t, form), std::move(out).str()};
    }
    HistoryHold::Outgoing& o = *hold.outgoing;
    // An offset past the end is clamped to the end, giving an empty last part.
    const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, o.bytes.size()));
    // kPartBytes is 1048575: a file of 3,000,000 bytes is sent at offsets 0, 1048575 and 2097150,
    // the last part holding 902850 bytes.
    const std::size_t n = std::min(kPartBytes, o.bytes.size() - from);
    std::string json = "{\"name\":";
    append_json_string(json, o.name);
    fmt::format_to(std::back_inserter(json), ",\"total\":{},\"offset\":{},\"data\":\"", o.bytes.size(), from);
    json += base64(std::string_view(o.bytes).substr(from, n));
    json += "\"}";
    // Once the last part is sent the file is let go, so asking again for a later offset fails
    // until offset 0 makes it anew.
    if (from + n == o.bytes.size()) hold.outgoing.reset();
    return json;
}

// One part of a file the page opens: offset 0 begins a new one; the last part opens it as
// open_scan would (ScanResult), the others answer null.
host::Reply open_scan_part(CommandContext& ctx, std::uint64_t offset, const std::string& data, bool last,
                           std::optional<std::uint64_t> compare_generation) {
    AppState& state = ctx.state;
    std::string whole;
    {
        // Any failure below clears the bytes gathered so far, so the page must send the file again
        // from offset 0.
        std::lock_guard lock(state.history_lock);
        HistoryHold& hold = hold_of(state);
        if (offset == 0) hold.incoming.clear();
        if (offset != hold.incoming.size()) {
            hold.incoming.clear();
            return fail(std::string("The parts of the saved scan arrived out of order; open it again."));
        }
        // Each part is decoded on its own, so every part's text must be whole base64 groups.
        auto bytes = unbase64(data);
        if (!bytes) {
            hold.incoming.clear();
            return fail(std::string("A part of the saved scan could not be read; open it again."));
        }
        // The size is checked before the bytes are appended, so the gathered file never exceeds
        // the cap.
        if (hold.incoming.size() + bytes->size() > kIncomingLimit) {
            hold.incoming.clear();
            return fail(std::string("The file is too large to be a saved scan this program can open."));
        }
        hold.incoming += *bytes;
        if (!last) return std::string(kJsonNull);
        // The bytes are taken out and history_lock let go before reading, since storing runs on
        // the tree worker and comparing takes the tree lock.
        whole = std::exchange(hold.incoming, {});
    }
    const auto read = [&whole]() -> std::expected<history::Snapshot, std::string> {
        std::istringstream in(std::move(whole), std::ios::binary);
        auto r = in.peek() == 'Q' ? history::read_snapshot(in) : history::read_export_json(in);
        if (!r) return std::unexpected(fmt::format("The file cannot be read as a scan. {}", r.error()));
        return r;
    };
    // With compareWith, the file is compared with that generation rather than opened; its path is
    // empty as it came from the page.
    if (compare_generation) return compare_with(state, *compare_generation, std::string(), read());
    return store_saved(ctx, "a file from the page", read);
}


// ---- the shell's own file dialogs ----------------------------------------------------------

// {"dialog": false} when the shell has none (the page then uses the browser's), else
// {"dialog": true, "path": the picked file or null}. Waits while the dialog is open.
host::Reply choose_scan_file(CommandContext& ctx, const std::string& mode, const std::string& name) {
    host::FileChoice choice;
    if (mode == "save") choice.mode = host::FileChoice::Mode::Save;
    else if (mode != "open") return fail(fmt::format("{} is no kind of file dialog: open or save.", mode));
    choice.title = choice.mode == host::FileChoice::Mode::Save ? "Save scan" : "Open scan";
    choice.suggested_name = name;
    choice.filters = {{"Saved scans (*.qscan)", "*.qscan"},
                      {"Disk usage exports (*.json)", "*.json"},
                      {"Spreadsheets (*.csv)", "*.csv"}};
    if (choice.mode == host::FileChoice::Mode::Open) {
        // An open dialog drops the CSV filter, which was last in the list, and puts a filter for
        // both readable forms first.
        choice.filters.pop_back();  // a CSV file cannot be opened as a scan
        choice.filters.insert(choice.filters.begin(), {"Scans (*.qscan, *.json)", "*.qscan;*.json"});
    }
    // The first value set wins; later calls are ignored apart from waking the waiter again.
    struct Answer {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::expected<std::optional<std::string>, std::string>> value;
        void set(std::expected<std::optional<std::string>, std::string> v) {
            std::lock_guard l(m);
            if (!value) value = std::move(v);
            cv.notify_all();
        }
    };
    // Answers as cancelled when the host lets go of the callback without calling it (it
    // stopped before the dialog opened).
    struct Once {
        std::shared_ptr<Answer> answer;
        // When the host's callback is destroyed without being called, this answers "cancelled";
        // after a real answer it changes nothing.
        ~Once() { answer->set(std::optional<std::string>()); }
    };
    auto answer = std::make_shared<Answer>();
    auto once = std::make_shared<Once>(Once{answer});
    const bool shown = ctx.host.choose_file(std::move(choice), [once](auto picked) { once->answer->set(std::move(picked)); });
    if (!shown) return std::string("{\"dialog\":false}");
    // Dropping this function's reference leaves the host's callback the only owner, so if the host
    // lets it go without calling it, Once's destructor ends the wait below.
    once.reset();
    std::unique_lock lock(answer->m);
    // Waits for either the picked file or the callback's destruction.
    answer->cv.wait(lock, [&] { return answer->value.has_value(); });
    // An error from the host means the dialog could not be shown, as opposed to being cancelled.
    if (!*answer->value) return fail(fmt::format("The file dialog could not be shown: {}", answer->value->error()));
    std::string out = "{\"dialog\":true,\"path\":";
    if (const std::optional<std::string>& p = **answer->value) append_json_string(out, *p);
    else out += "null";
    out += '}';
    return out;
}

}  // namespace

// Empty when there is no data folder, so callers get no history folder rather than one in some
// default place.
std::string history_folder() {
    const std::string data = platform::data_folder();
    return data.empty() ? std::string() : platform::path::join(data, "history");
}

// One record per change from history::diff_trees, after the old and new roots' records.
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

// All history commands are registered as tasks.
void register_history_commands(CommandTable& table) {
    table.add("save_scan", Mode::Task, {{"generation", ArgType::U64}, {"path", ArgType::String, Presence::Optional}},
              [](const Args& a, CommandContext& ctx) -> host::Reply {
                  return save_scan(ctx.state, a.u64("generation"),
                                   a.has("path") ? std::optional<std::string>(a.text("path")) : std::nullopt);
              });
    table.add("open_scan", Mode::Task, {{"path", ArgType::String}},
              [](const Args& a, CommandContext& ctx) -> host::Reply { return open_scan(ctx, a.text("path")); });
    table.add("list_history", Mode::Task, {{"rootPath", ArgType::String, Presence::Optional}},
              [](const Args& a, CommandContext&) -> host::Reply {
                  return list_history(a.has("rootPath") ? std::optional<std::string>(a.text("rootPath")) : std::nullopt);
              });
    table.add("compare_scans", Mode::Task, {{"generation", ArgType::U64}, {"path", ArgType::String}},
              [](const Args& a, CommandContext& ctx) -> host::Reply {
                  return compare_scans(ctx.state, a.u64("generation"), a.text("path"));
              });
    table.add("keep_scan", Mode::Task, {{"generation", ArgType::U64}},
              [](const Args& a, CommandContext& ctx) -> host::Reply { return keep_scan(ctx.state, a.u64("generation")); });
    table.add("history_options", Mode::Task, {},
              [](const Args&, CommandContext&) -> host::Reply { return history_options_json(keeping_history()); });
    // The setting is saved before answering, so the answer shows the value in force; a failed save
    // is answered with its error.
    table.add("set_history_options", Mode::Task, {{"keep", ArgType::Bool}},
              [](const Args& a, CommandContext&) -> host::Reply {
                  if (auto saved = save_bool_setting(kKeepHistoryKey, a.boolean("keep")); !saved)
                      return std::unexpected(saved.error());
                  return history_options_json(a.boolean("keep"));
              });
    table.add("start_compare", Mode::Task, {{"generation", ArgType::U64}, {"path", ArgType::String}},
              [](const Args& a, CommandContext& ctx) -> host::Reply {
                  return start_compare(ctx.state, a.u64("generation"), a.text("path"));
              });
    table.add("compare_folder", Mode::Task, {{"generation", ArgType::U64}, {"id", ArgType::U32}},
              [](const Args& a, CommandContext& ctx) -> host::Reply {
                  return compare_folder(ctx.state, a.u64("generation"), a.u32("id"));
              });
    table.add("compare_map", Mode::Task, {{"generation", ArgType::U64}, {"ids", ArgType::String}},
              [](const Args& a, CommandContext& ctx) -> host::Reply {
                  return compare_map(ctx.state, a.u64("generation"), a.text("ids"));
              });
    table.add("end_compare", Mode::Task, {},
              [](const Args&, CommandContext& ctx) -> host::Reply { return end_compare(ctx.state); });
    table.add("scan_file_part", Mode::Task,
              {{"generation", ArgType::U64}, {"format", ArgType::String}, {"offset", ArgType::U64}},
              [](const Args& a, CommandContext& ctx) -> host::Reply {
                  return scan_file_part(ctx.state, a.u64("generation"), a.text("format"), a.u64("offset"));
              });
    table.add("choose_scan_file", Mode::Task, {{"mode", ArgType::String}, {"name", ArgType::String, Presence::Optional}},
              [](const Args& a, CommandContext& ctx) -> host::Reply {
                  return choose_scan_file(ctx, a.text("mode"), a.has("name") ? a.text("name") : std::string());
              });
    table.add("open_scan_part", Mode::Task,
              {{"offset", ArgType::U64}, {"data", ArgType::String}, {"last", ArgType::Bool},
               {"compareWith", ArgType::U64, Presence::Optional}},
              [](const Args& a, CommandContext& ctx) -> host::Reply {
                  return open_scan_part(ctx, a.u64("offset"), a.text("data"), a.boolean("last"),
                                        a.has("compareWith") ? std::optional(a.u64("compareWith")) : std::nullopt);
              });
}

}  // namespace qd::commands
