/*
 * Keeps the stored scan in step with the disk while live updates are on. A watch of the scanned
 * folder is set up on the tree worker; the folders it reports are collected with their first and
 * last change times, a host timer hands the settled ones in batches to the tree worker, and each
 * is rescanned and sent to the page as "tree-changed" with its delta, with "live-status" after
 * each state change. A session counter is bumped whenever the watch is dropped or replaced, so
 * callbacks and batches from an older watch do nothing. mutex_ guards the shared fields, watches
 * are released outside it, and callbacks hold weak pointers so a destroyed object ignores late
 * events.
 */
#include "commands/live_updates.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "commands/item_lookup.h"
#include "commands/json_writer.h"
#include "log/log.h"

namespace qd::commands {

namespace {

// The whole text must parse as a number: unset, empty, trailing characters or overflow give the
// fallback. E.g. "5000" gives 5000, "50ms" the fallback.
std::size_t env_number(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    std::size_t value = 0;
    const std::string_view s(text);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() ? value : fallback;
}

// "a/b/c" gives "a/b"; a name without a slash gives "", the scanned folder.
std::string_view parent_of(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// Whether some folder of `set` other than `rel` holds `rel` (a rescan of it covers `rel`).
bool covered_by(const std::set<std::string>& set, const std::string& rel) {
    // The empty path is the scanned folder itself, which nothing else holds; a ready root covers
    // every other folder. Then each ancestor prefix is tried: "a/b/c" checks "a" and "a/b", never
    // itself.
    if (rel.empty()) return false;
    if (set.contains(std::string())) return true;
    for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        if (set.contains(rel.substr(0, slash))) return true;
    return false;
}

// The folders at and below `top` (paths below the root, `top_path` first, parents before
// children), leaving out those the scan's options left out.
platform::WatchFolders folders_below(const scan::ScanTree& t, scan::NodeId top, const std::string& top_path) {
    platform::WatchFolders out;
    // Each stack entry pairs a node with the index of its parent's entry in `out`; `out` is only
    // appended to, so that index stays valid and the parent's path is already built when the child
    // is popped.
    std::vector<std::pair<scan::NodeId, std::size_t>> stack{{top, platform::WatchFolder::kNoParent}};
    while (!stack.empty()) {
        const auto [id, parent_index] = stack.back();
        stack.pop_back();
        std::string path;
        if (parent_index == platform::WatchFolder::kNoParent) {
            path = top_path;
        } else {
            path = out[parent_index].path;
            // The root's path is empty, so its children get no leading slash: "" and "x" give "x".
            if (!path.empty()) path += '/';
            path += t.disk_name(id);
        }
        out.push_back({std::move(path), parent_index});
        const std::size_t me = out.size() - 1;
        for (const scan::NodeId child : t.children(id)) {
            const scan::Node n = t.node(child);
            // Only folders are walked, and excluded ones with everything below them are skipped.
            if (n.is_dir() && !n.excluded()) stack.emplace_back(child, me);
        }
    }
    return out;
}

}  // namespace

std::string live_status_json(const LiveStatus& s) {
    std::string out = "{\"on\":";
    out += s.on ? "true" : "false";
    out += ",\"watching\":";
    out += s.watching ? "true" : "false";
    out += ",\"waiting\":";
    append_int(out, s.waiting);
    out += ",\"watched\":";
    append_int(out, s.watched);
    out += ",\"folders\":";
    append_int(out, s.folders);
    out += ",\"rescans\":";
    append_int(out, s.rescans);
    out += ",\"localOnly\":";
    out += s.local_only ? "true" : "false";
    out += '}';
    return out;
}

// The environment is read each time a watch is started; a QD_LIVE_WATCH value other than the two
// named leaves the default backend, and malformed or unset numbers use the defaults given.
WatchStarter system_watch_starter() {
    return [](const std::string& root, std::size_t folder_count, const platform::WatchFolderSource& folders,
              platform::WatchSink sink) {
        platform::WatchOptions options;
        if (const char* how = std::getenv("QD_LIVE_WATCH")) {
            if (std::string_view(how) == "folders") options.backend = platform::WatchOptions::Backend::FolderWatches;
            if (std::string_view(how) == "mark") options.backend = platform::WatchOptions::Backend::FileSystemMark;
        }
        options.folder_limit = env_number("QD_LIVE_FOLDER_LIMIT", 0);
        options.check_period = std::chrono::milliseconds(env_number("QD_LIVE_CHECK_MS", 5000));
        options.read_delay = std::chrono::milliseconds(env_number("QD_LIVE_READ_DELAY_MS", 0));
        return platform::watch_tree(root, folder_count, folders, std::move(sink), options);
    };
}

LiveUpdates::~LiveUpdates() { shutdown(); }

// Each command refreshes the host, runtime, worker and slot pointers that later callbacks and the
// timer use.
void LiveUpdates::bind(CommandContext& ctx) {
    std::lock_guard lock(mutex_);
    host_ = &ctx.host;
    runtime_ = &ctx.runtime;
    worker_ = ctx.state.tree_worker;
    slot_ = ctx.state.stored_scan;
}

void LiveUpdates::scan_stored(CommandContext& ctx, std::uint64_t generation) {
    bind(ctx);
    {
        std::lock_guard lock(mutex_);
        // The generation is recorded even while off or closed, so set_on can resume watching it
        // later.
        stored_ = generation;
        if (!on_ || closed_) return;
    }
    std::weak_ptr<LiveUpdates> weak = weak_from_this();
    // Setup is posted to the runtime and then run on the tree worker; the weak pointer lets a
    // destroyed object skip it.
    ctx.runtime.post([weak, generation] {
        if (auto self = weak.lock()) {
            auto done = self->worker_->run([&] { self->setup(generation, false); });
            if (!done) log_line(fmt::format("WARN: live updates could not start: {}", done.error()));
        }
    });
}

// stored_ goes to 0 so a later set_on does not resume the old tree; the session bump makes pending
// callbacks and batches of the old watch do nothing.
void LiveUpdates::tree_replaced() {
    std::shared_ptr<platform::TreeWatch> old;
    {
        std::lock_guard lock(mutex_);
        stored_ = 0;
        ++session_;
        old = std::move(watch_);
        pending_.clear();
    }
    old.reset();
    emit_status();
}

// On the tree worker: watches the stored tree when it is still `generation` and can be reached.
void LiveUpdates::setup(std::uint64_t generation, bool rescan_root) {
    std::uint64_t session = 0;
    std::shared_ptr<platform::TreeWatch> old;
    {
        std::lock_guard lock(mutex_);
        // Nothing happens when off, closed, or when a newer scan was stored since this setup was
        // posted.
        if (!on_ || closed_ || stored_ != generation) return;
        // The new session is captured by the sink below, so only this watch's events are noted.
        session = ++session_;
        old = std::move(watch_);
        pending_.clear();
    }
    old.reset();  // its handles are freed before the new ones are taken
    // The watch is set up under the shared tree lock, so the folder list (made only for the
    // per-folder watches) comes straight from the tree and no change comes in between.
    std::string root;
    std::expected<std::unique_ptr<platform::TreeWatch>, std::string> watch = std::unexpected(std::string());
    {
        const SharedTreeGuard tree = lock_tree_shared(*slot_);
        const auto& stored = tree.stored();
        // The old watch is already dropped here; a replaced or missing tree simply leaves nothing
        // watched.
        if (!stored || stored->generation != generation) return;
        const scan::ScanTree& t = stored->tree;
        // A tree read from a volume's file table follows no folder on disk.
        if (t.volume_source()) return;
        root = t.root_path();
        std::weak_ptr<LiveUpdates> weak = weak_from_this();
        platform::WatchSink sink{
            .changed = [weak, session](std::string folder) {
                if (auto self = weak.lock()) self->note(session, std::move(folder));
            },
            .lost = [weak, session, root] {
                log_line(fmt::format("WARN: live updates lost events below {}; rescanning it", root));
                // An empty folder stands for the scanned folder, so lost events lead to a rescan
                // of the whole tree.
                if (auto self = weak.lock()) self->note(session, std::string());
            },
        };
        // The count is the root's folder count plus the root itself; the folder list is passed as
        // a callable, built only if the backend asks for it while the shared lock is still held.
        watch = starter_(root, static_cast<std::size_t>(t.node(0).dirs) + 1,
                         [&t] { return folders_below(t, 0, std::string()); }, std::move(sink));
    }
    if (!watch) {
        log_line(fmt::format("WARN: live updates cannot watch {}: {}", root, watch.error()));
        emit_status();
        return;
    }
    const platform::WatchCoverage coverage = (*watch)->coverage();
    log_line(fmt::format("live updates: watching {} ({}, {} of {} folders)", root, (*watch)->mechanism(),
                         coverage.watched, coverage.folders));
    {
        std::lock_guard lock(mutex_);
        if (session != session_) return;  // stopped meanwhile: the new watch is dropped unused
        watch_ = std::move(*watch);
        generation_ = generation;
    }
    // On resume the root is queued for a rescan like any changed folder.
    if (rescan_root) note(session, std::string());
    emit_status();
}

void LiveUpdates::note(std::uint64_t session, std::string folder) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        // Reports from a stale session, after shutdown or with no watch are dropped.
        if (session != session_ || closed_ || !watch_) return;
        const auto now = std::chrono::steady_clock::now();
        // A new folder gets first = last = now; a repeat only moves `last`, so `first` keeps its
        // age for kLiveLongest.
        auto [it, added] = pending_.try_emplace(std::move(folder), Pending{now, now});
        if (!added) it->second.last = now;
        // Only the first pending folder starts the timer; it is started after the lock is
        // released.
        if (!timer_running_) {
            timer_running_ = true;
            start = true;
        }
    }
    if (start) {
        std::weak_ptr<LiveUpdates> weak = weak_from_this();
        const host::TimerId id = host_->start_timer(kLiveTick, [weak] {
            auto self = weak.lock();
            return self && self->tick();
        });
        // A timer id of 0 is taken as not started; clearing the flag lets the next report try
        // again.
        if (id == 0) {
            std::lock_guard lock(mutex_);
            timer_running_ = false;
        }
    }
}

// On the host's loop: hands the folders that are ready to the tree worker.
bool LiveUpdates::tick() {
    std::vector<std::string> batch;
    std::uint64_t session = 0;
    {
        std::lock_guard lock(mutex_);
        // Returning false ends the timer: when closed, off, or with nothing pending and no batch
        // running.
        if (closed_ || !on_ || (pending_.empty() && !in_flight_)) {
            timer_running_ = false;
            return false;
        }
        // One batch at a time; the timer keeps running and new reports wait until it finishes.
        if (in_flight_) return true;
        const auto now = std::chrono::steady_clock::now();
        std::set<std::string> ready;
        for (const auto& [folder, p] : pending_)
            if (now - p.last >= kLiveQuiet || now - p.first >= kLiveLongest) ready.insert(folder);
        if (ready.empty()) return true;
        for (const std::string& f : ready) {
            pending_.erase(f);
            // Ready folders inside another ready folder are removed but not sent, since the outer
            // rescan covers them: ready {"a", "a/b"} sends only "a".
            if (!covered_by(ready, f)) batch.push_back(f);
        }
        in_flight_ = true;
        session = session_;
    }
    std::weak_ptr<LiveUpdates> weak = weak_from_this();
    runtime_->post([weak, batch = std::move(batch), session]() mutable {
        if (auto self = weak.lock()) self->run_batch(std::move(batch), session);
    });
    return true;
}

void LiveUpdates::run_batch(std::vector<std::string> folders, std::uint64_t session) {
    // The whole batch runs as one worker job; in_flight_ is cleared afterwards whether it
    // succeeded or not, so the timer can send the next batch.
    auto done = worker_->run([&] {
        for (const std::string& f : folders) apply(f, session);
    });
    if (!done) log_line(fmt::format("ERROR: live update failed: {}", done.error()));
    {
        std::lock_guard lock(mutex_);
        in_flight_ = false;
    }
    emit_status();
}

// On the tree worker: rescans the folder (or, when it is gone, the nearest folder above it
// that is still there) and tells the page what changed.
void LiveUpdates::apply(const std::string& folder, std::uint64_t session) {
    std::shared_ptr<platform::TreeWatch> watch;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // A copy of the watch keeps it alive for this rescan even if it is replaced meanwhile.
        if (session != session_ || !watch_) return;
        watch = watch_;
        generation = generation_;
    }
    std::string event;
    std::string reached;
    platform::WatchFolders folders;
    {
        TreeGuard tree = lock_tree(*slot_);
        auto& stored = tree.stored();
        if (!stored || stored->generation != generation) return;
        scan::ScanTree& t = stored->tree;
        // The folder as the tree holds it, by its on-disk names; as far down as the tree goes.
        scan::NodeId node = 0;
        // Walks the path one name at a time; `reached` holds the part the tree has. For "a/b/c"
        // with no folder c in the tree, node is b and reached is "a/b".
        for (std::size_t at = 0; at < folder.size();) {
            const std::size_t slash = std::min(folder.find('/', at), folder.size());
            const std::string_view name(folder.data() + at, slash - at);
            scan::NodeId next = scan::kNoNode;
            for (const scan::NodeId child : t.children(node))
                if (t.disk_name(child) == name && t.node(child).is_dir()) {
                    next = child;
                    break;
                }
            // What the scan's options leave out stays out: changes inside it change nothing shown.
            if (next != scan::kNoNode && t.node(next).excluded()) return;
            if (next == scan::kNoNode) break;
            node = next;
            reached.assign(folder, 0, slash);
            at = slash + 1;
        }
        scan::TreeDelta delta;
        for (;;) {
            // The scanned folder may be the item here; when the folder cannot be reached or
            // rescanned, the loop climbs to its parent and trims `reached` to match.
            auto item = locate_item(tree, generation, node, RootPolicy::Allow);
            if (item) {
                scan::Progress progress;  // private: no events, nobody cancels it
                if (t.rescan_subtree(node, progress, item->opened.folder, &delta)) break;
            }
            if (node == 0) return;  // the scanned folder itself is not there as the tree shows it
            node = t.node(node).parent;
            reached = std::string(parent_of(reached));
        }
        {
            std::lock_guard lock(mutex_);
            // Every successful rescan is counted, even one that changed nothing.
            ++rescans_;
        }
        // An event is built only when the tree changed: the generation, the rescanned folder, the
        // new root record, then the delta as the last member.
        if (!delta.empty()) {
            std::optional<scan::NodeRecord> root = t.node_record(0);
            event = "{\"generation\":";
            append_int(event, generation);
            event += ",\"folder\":";
            append_json_string(event, reached);
            event += ",\"root\":";
            if (root)
                append_node_record(event, *root);
            else
                event += kJsonNull;
            event += '}';
            append_delta_member(event, tree_delta_json(t, generation, delta));
        }
        // A per-folder watch needs the folders below the rescanned one, read while the tree lock
        // is still held; the watch is refreshed after it is released.
        if (watch->per_folder()) folders = folders_below(t, node, reached);
    }
    // The event is sent after the tree lock is released.
    if (!event.empty()) {
        if (auto sent = host_->emit("tree-changed", std::move(event)); !sent)
            log_line(fmt::format("WARN: tree-changed emit failed: {}", sent.error()));
    }
    if (watch->per_folder()) watch->refresh(reached, folders);
}

// Callers must hold mutex_; coverage is read only when a watch exists, otherwise those fields keep
// their defaults.
LiveStatus LiveUpdates::status_locked() const {
    LiveStatus s;
    s.on = on_;
    s.watching = watch_ != nullptr;
    s.waiting = pending_.size();
    if (watch_) {
        const platform::WatchCoverage c = watch_->coverage();
        s.watched = c.watched;
        s.folders = c.folders;
        s.local_only = c.local_changes_only;
    }
    s.rescans = rescans_;
    return s;
}

LiveStatus LiveUpdates::status() const {
    std::lock_guard lock(mutex_);
    return status_locked();
}

void LiveUpdates::emit_status() {
    host::Host* host = nullptr;
    LiveStatus s;
    {
        std::lock_guard lock(mutex_);
        // After shutdown nothing is sent.
        if (closed_) return;
        host = host_;
        s = status_locked();
    }
    if (!host) return;
    if (auto sent = host->emit("live-status", live_status_json(s)); !sent)
        log_line(fmt::format("WARN: live-status emit failed: {}", sent.error()));
}

LiveStatus LiveUpdates::set_on(CommandContext& ctx, bool on) {
    bind(ctx);
    std::shared_ptr<platform::TreeWatch> old;
    std::uint64_t stored = 0;
    bool resume = false;
    {
        std::lock_guard lock(mutex_);
        // Setting the current value again, or any change after shutdown, only answers the status
        // and emits nothing.
        if (on_ == on || closed_) return status_locked();
        on_ = on;
        if (!on) {
            // Turning off bumps the session so late reports of the dropped watch are ignored;
            // stored_ is kept for resuming.
            ++session_;
            old = std::move(watch_);
        } else {
            stored = stored_;
            resume = stored != 0;
        }
    }
    if (old) {
        old.reset();
        log_line("live updates paused");
    }
    // Unlike scan_stored, the setup runs here and waits for the tree worker before the status is
    // emitted.
    if (resume) {
        // Changes made while paused went unseen: the root is walked again once watched.
        auto done = worker_->run([&] { setup(stored, true); });
        if (!done) log_line(fmt::format("WARN: live updates could not start: {}", done.error()));
    }
    emit_status();
    // The answer is read again under the lock, after setup may have started a watch.
    return status();
}

// closed_ is never cleared; the destructor calls this too, and the session bump stops any callback
// still on its way.
void LiveUpdates::shutdown() {
    std::shared_ptr<platform::TreeWatch> old;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ++session_;
        old = std::move(watch_);
        pending_.clear();
    }
    old.reset();
}

void register_live_commands(CommandTable& table, WatchStarter starter) {
    // One LiveUpdates is created with the given starter and kept in the shared state for both
    // commands.
    table.state().live = std::make_shared<LiveUpdates>(std::move(starter));
    table.add("live_status", Mode::Direct, {}, [](const Args&, CommandContext& ctx) -> host::Reply {
        if (!ctx.state.live) return std::unexpected(std::string("Live updates are not available."));
        return live_status_json(ctx.state.live->status());
    });
    table.add("set_live", Mode::Task, {{"on", ArgType::Bool}}, [](const Args& a, CommandContext& ctx) -> host::Reply {
        if (!ctx.state.live) return std::unexpected(std::string("Live updates are not available."));
        return live_status_json(ctx.state.live->set_on(ctx, a.boolean("on")));
    });
}

// Does nothing when live updates were never registered.
void stop_live(AppState& state) {
    if (state.live) state.live->shutdown();
}

}  // namespace qd::commands
