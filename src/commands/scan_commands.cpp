#include "commands/scan_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <thread>

#include "commands/folder_arg.h"
#include "commands/item_lookup.h"
#include "commands/json_writer.h"
#include "commands/partial_commands.h"
#include "commands/live_updates.h"
#include "commands/progress_events.h"
#include "commands/runtime.h"
#include "log/log.h"
#include "platform/memory.h"
#include "platform/volume_file.h"
#include "platform/volume_space.h"
#include "scan/ntfs/volume_scan.h"

namespace qd::commands {

namespace {

host::Reply fail(const CommandError& error) { return std::unexpected(error.text()); }

// Publishes a scan's progress record for cancel_scan and empties the slot when dropped.
class PublishedProgress {
public:
    PublishedProgress(AppState& state, std::shared_ptr<scan::Progress> progress) : state_(state) {
        std::lock_guard lock(state_.progress_lock);
        state_.progress_slot = std::move(progress);
    }
    ~PublishedProgress() { clear(); }
    PublishedProgress(const PublishedProgress&) = delete;
    PublishedProgress& operator=(const PublishedProgress&) = delete;
    // Empties the slot; from then on cancel_scan does not reach this scan. Whether the scan
    // was cancelled before that.
    bool clear() {
        std::lock_guard lock(state_.progress_lock);
        if (!cleared_) {
            cleared_ = true;
            cancelled_ = state_.progress_slot && state_.progress_slot->stop.load();
            state_.progress_slot.reset();
        }
        return cancelled_;
    }

private:
    AppState& state_;
    bool cleared_ = false;
    bool cancelled_ = false;
};

}  // namespace

std::expected<std::shared_ptr<const scan::WalkRules>, std::string> compile_scan_options(scan::ScanOptions options) {
    return scan::WalkRules::make(std::move(options), platform::names_ignore_case() ? scan::NameCase::Insensitive
                                                                                  : scan::NameCase::Sensitive);
}

host::Reply start_scan(CommandContext& ctx, std::string_view path, const ScanJob& job,
                       const scan::ScanOptions& options) {
    AppState& state = ctx.state;
    const std::optional<std::string> folder = normalize_folder_arg(path);
    if (!folder) return fail(std::string(folder_arg_message()));
    if (!scan::is_folder(*folder)) {
        // An NTFS volume image or device is scanned from its file table.
        const scan::VolumeProbe volume = scan::probe_volume(*folder);
        if (!volume.is_volume) return fail(fmt::format("{} is not a folder or cannot be opened.", *folder));
        if (!volume.problem.empty()) return fail(volume.problem);
    }
    // A pattern that cannot be used is refused before anything starts.
    std::shared_ptr<const scan::WalkRules> rules;
    if (!options.exclude.empty() || options.one_file_system) {
        auto compiled = compile_scan_options(options);
        if (!compiled) return fail(compiled.error());
        rules = std::move(*compiled);
    }
    auto busy = acquire_busy(state.busy);
    if (!busy) return std::unexpected(busy.error());

    auto progress = std::make_shared<scan::Progress>();
    // The measure of a drive-root scan's progress: the space the drive says is taken.
    if (const std::optional<platform::VolumeSpace> space = platform::volume_root_space(*folder))
        progress->partial.volume_used = space->total - std::min(space->total, space->free);
    PublishedProgress published(state, progress);
    const std::uint64_t generation = state.generation.fetch_add(1) + 1;
    log_line(fmt::format("scan started: {}", *folder));

    ProgressEvents events(ctx.host, progress);
    // The walk ends, the reports stop, the slot is emptied and the busy flag released; then the
    // new tree is stored. All of it on the tree worker, so the answer follows the store at once.
    bool walk_ended = false;
    const auto end_of_walk = [&] {
        if (!walk_ended) {
            walk_ended = true;
            if (auto failure = events.finish())
                log_line(fmt::format("WARN: progress thread panicked: {}", *failure));
        }
        const bool cancelled = published.clear();
        busy->release();
        return cancelled;
    };
    auto outcome = state.tree_worker->run([&]() -> host::Reply {
        auto scanned = job(*folder, *progress, rules);
        // A cancel that came in before the slot was emptied wins, even when the walk and the
        // build were already done: the stored scan then stays as it was.
        const bool cancelled = end_of_walk();
        if (!scanned) {
            if (scanned.error() == scan::ScanError::NotADirectory)
                return fail(fmt::format("{} is not a folder.", *folder));
            return fail(CommandError::Code::Cancelled);
        }
        if (cancelled) return fail(CommandError::Code::Cancelled);
        std::optional<scan::NodeRecord> root = scanned->node_record(0);
        if (!root) return fail("Empty scan result.");
        log_line(fmt::format("scan done: {} files, {} folders, {} bytes", root->files, root->dirs,
                             root->size));
        // Walked where an elevated copy would have read the drive's file table: the page
        // offers to start one.
        const bool needs_admin = !scanned->volume_source() && platform::file_table_needs_elevation(*folder);
        {
            TreeGuard tree = lock_tree(*state.stored_scan);
            // The previous tree is freed here, under the lock; it is dropped only now that the
            // new one is ready.
            tree.stored() = StoredScan{std::move(*scanned), generation, needs_admin};
        }
        platform::release_free_memory();
        if (state.live) state.live->scan_stored(ctx, generation);
        return scan_result_json(ScanResult{generation, std::move(*root), needs_admin});
    });
    if (!outcome) {
        end_of_walk();
        log_line(fmt::format("ERROR: scan task failed: {}", outcome.error()));
        return fail("The scan stopped unexpectedly. See quendrile.log.");
    }
    return std::move(*outcome);
}

host::Reply cancel_scan(AppState& state) {
    std::lock_guard lock(state.progress_lock);
    if (state.progress_slot) state.progress_slot->stop.store(true);
    return std::string(kJsonNull);
}

host::Reply rescan(CommandContext& ctx, std::uint64_t generation, std::uint32_t id) {
    auto busy = acquire_busy(ctx.state.busy);
    if (!busy) return std::unexpected(busy.error());

    auto outcome = ctx.state.tree_worker->run(
        [slot = ctx.state.stored_scan, generation, id]() -> host::Reply {
            TreeGuard tree = lock_tree(*slot);
            auto node = resolve(tree, generation, id);
            if (!node) return std::unexpected(node.error());
            scan::ScanTree& t = tree.stored()->tree;
            if (t.unreachable()) return fail(unreachable_message(t));
            if (!t.node(*node).is_dir()) return fail(CommandError::Code::Stale);
            // The walk starts from the folder reached as the tree shows it, so a folder that
            // became a link (or sits below one) is refused, not listed from the link's target.
            // Like every other problem with the target, that answers "STALE".
            auto item = locate_item(tree, generation, id, RootPolicy::Allow);
            if (!item) return fail(CommandError::Code::Stale);
            scan::Progress progress;  // private: no events, nobody can cancel it
            scan::TreeDelta delta;
            if (!t.rescan_subtree(*node, progress, item->opened.folder, &delta))
                return fail(CommandError::Code::Stale);
            std::optional<scan::NodeRecord> root = t.node_record(0);
            if (!root) return fail(CommandError::Code::Stale);
            std::string out = node_record_json(*root);
            append_delta_member(out, delta.empty() ? std::string() : tree_delta_json(t, generation, delta));
            platform::release_free_memory();
            return out;
        });
    if (!outcome) return std::unexpected(failed_task_text(outcome.error()));
    return std::move(*outcome);
}

void add_volume_space(scan::ChildPage& page, const std::string& root, std::uint64_t scanned_on_disk) {
    const std::optional<platform::VolumeSpace> space = platform::volume_root_space(root);
    if (!space) return;
    // What the user sees as taken, the space kept back for the system included.
    const std::uint64_t taken = space->total - std::min(space->total, space->free);
    page.space = scan::ChildPage::Space{space->free, taken > scanned_on_disk ? taken - scanned_on_disk : 0,
                                        space->reserved};
    const std::vector<platform::SystemItem> known = platform::system_items_at(root);
    if (known.empty()) return;
    const bool fold = platform::names_ignore_case();
    const auto same = [fold](std::string_view a, std::string_view b) {
        if (!fold) return a == b;
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (scan::NodeRecord& r : page.items)
        for (const platform::SystemItem& k : known)
            if (same(r.name, k.name)) r.note = k.note;
}

std::optional<scan::Measure> parse_measure(std::string_view text) {
    if (text == "size") return scan::Measure::Size;
    if (text == "allocated") return scan::Measure::Allocated;
    return std::nullopt;
}

namespace {
std::string unknown_measure(std::string_view text) {
    std::string out = "Unknown measure: ";
    out += text;
    out += ". Use size or allocated.";
    return out;
}
}  // namespace

host::Reply children(AppState& state, std::uint64_t generation, std::uint32_t id, std::uint64_t offset,
                     std::string_view by) {
    std::optional<scan::Measure> measure;
    if (!by.empty()) {
        measure = parse_measure(by);
        if (!measure) return std::unexpected(unknown_measure(by));
    }
    scan::ChildPage page;
    std::string volume_root;  // set when the page is the first of a walked tree's root
    std::uint64_t scanned_on_disk = 0;
    {
        const SharedTreeGuard tree = lock_tree_shared(*state.stored_scan);
        auto node = resolve(tree, generation, id);
        if (!node) return std::unexpected(node.error());
        // A folder holds fewer than 2^32 children, so a larger offset is past the end as well.
        const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, std::numeric_limits<std::uint32_t>::max()));
        const scan::ScanTree& t = tree.stored()->tree;
        page = t.children_page(*node, from, measure.value_or(t.measure()));
        if (*node == 0 && from == 0 && !t.unreachable()) {
            volume_root = t.root_path();
            scanned_on_disk = t.node(0).allocated;
        }
    }
    // Outside the lock: a space query may wait on the volume.
    if (!volume_root.empty()) add_volume_space(page, volume_root, scanned_on_disk);
    return child_page_json(page);
}

host::Reply set_measure(AppState& state, std::uint64_t generation, std::string_view text) {
    const std::optional<scan::Measure> measure = parse_measure(text);
    if (!measure) return std::unexpected(unknown_measure(text));
    TreeGuard tree = lock_tree(*state.stored_scan);
    auto live = check_generation(tree, generation);
    if (!live) return std::unexpected(live.error());
    tree.stored()->tree.set_measure(*measure);
    return std::string(kJsonNull);
}

host::Reply take_launch_target(AppState& state) {
    std::optional<std::string> folder;
    {
        std::lock_guard lock(state.launch_lock);
        folder.swap(state.launch_target);
    }
    if (!folder) return std::string(kJsonNull);
    return json_string(*folder);
}

void register_scan_commands(CommandTable& table, ScanJob job) {
    const std::vector<ArgSpec> item = {{"generation", ArgType::U64}, {"id", ArgType::U32}};
    // After the path: what the scan leaves out.
    table.add("start_scan", Mode::Task,
              {{"path", ArgType::String},
               {"exclude", ArgType::StringList, Presence::Optional},
               {"oneFileSystem", ArgType::Bool, Presence::Optional}},
              [job = std::move(job)](const Args& a, CommandContext& ctx) {
                  scan::ScanOptions options;
                  if (a.has("exclude")) options.exclude = a.texts("exclude");
                  if (a.has("oneFileSystem")) options.one_file_system = a.boolean("oneFileSystem");
                  return start_scan(ctx, a.text("path"), job, options);
              });
    table.add("cancel_scan", Mode::Direct, {},
              [](const Args&, CommandContext& ctx) { return cancel_scan(ctx.state); });
    table.add("rescan", Mode::Task, item, [](const Args& a, CommandContext& ctx) {
        return rescan(ctx, a.u64("generation"), a.u32("id"));
    });
    // Without an offset, the folder's first page.
    std::vector<ArgSpec> page_args = item;
    page_args.push_back({"offset", ArgType::U64, Presence::Optional});
    page_args.push_back({"by", ArgType::String, Presence::Optional});
    table.add("children", Mode::Task, std::move(page_args), [](const Args& a, CommandContext& ctx) {
        return children(ctx.state, a.u64("generation"), a.u32("id"), a.has("offset") ? a.u64("offset") : 0,
                        a.has("by") ? std::string_view(a.text("by")) : std::string_view());
    });
    table.add("set_measure", Mode::Task, {{"generation", ArgType::U64}, {"measure", ArgType::String}},
              [](const Args& a, CommandContext& ctx) {
                  return set_measure(ctx.state, a.u64("generation"), a.text("measure"));
              });
    table.add("take_launch_target", Mode::Direct, {},
              [](const Args&, CommandContext& ctx) { return take_launch_target(ctx.state); });
    // After the specified commands: the running scan's tree so far.
    table.add("scan_partial", Mode::Direct, {{"by", ArgType::String, Presence::Optional}},
              [](const Args& a, CommandContext& ctx) {
                  return scan_partial(ctx.state, a.has("by") && a.text("by") == "allocated");
              });
}

}  // namespace qd::commands
