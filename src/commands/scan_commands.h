#pragma once
// start_scan, cancel_scan, rescan, children and take_launch_target.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "commands/progress_events.h"
#include "commands/state.h"
#include "commands/table.h"
#include "host/host.h"
#include "scan/tree.h"

namespace qd::commands {

// The walk of one start_scan. The real one is scan::scan_folder; tests may wrap it.
// `rules`: what the scan's options leave out (null: nothing).
using ScanJob = std::function<std::expected<scan::ScanTree, scan::ScanError>(
    std::string_view, scan::Progress&, std::shared_ptr<const scan::WalkRules> rules)>;
inline std::expected<scan::ScanTree, scan::ScanError> walk_scan_job(std::string_view path, scan::Progress& progress,
                                                                    std::shared_ptr<const scan::WalkRules> rules) {
    return scan::scan_folder(path, progress, std::move(rules));
}

// The options in the platform's rule for names; the sentence that refuses a bad pattern.
std::expected<std::shared_ptr<const scan::WalkRules>, std::string> compile_scan_options(scan::ScanOptions options);

// Blocking: each waits for its walk (on the tree worker); call from a command task. start_scan
// answers as soon as the new tree is stored.
host::Reply start_scan(CommandContext& ctx, std::string_view path, const ScanJob& job,
                       const scan::ScanOptions& options = {});
host::Reply rescan(CommandContext& ctx, std::uint64_t generation, std::uint32_t id);
// `offset`: the first child of the page in the order of `by` (0 for the first page); `by`:
// "size", "allocated", or empty for the order the tree keeps.
host::Reply children(AppState& state, std::uint64_t generation, std::uint32_t id, std::uint64_t offset = 0,
                     std::string_view by = {});
// Re-sorts the stored tree by "size" or "allocated" (space on disk), in place: no walk, every
// id and total stays. Answers null.
host::Reply set_measure(AppState& state, std::uint64_t generation, std::string_view measure);
// The measure named by a command's text; none for an unknown one.
std::optional<scan::Measure> parse_measure(std::string_view text);

// When `root` is the root of a volume: the space no folder holds (`scanned_on_disk`: the
// tree's total on disk) after the page's children, and the notes of the items the system keeps
// there. Blocking (a space query).
void add_volume_space(scan::ChildPage& page, const std::string& root, std::uint64_t scanned_on_disk);

// Instant; answered on the window thread. The walk and the build of the tree see the cancel
// within milliseconds; once the new tree is stored it changes nothing.
host::Reply cancel_scan(AppState& state);
host::Reply take_launch_target(AppState& state);

// Adds the commands above to `table`.
void register_scan_commands(CommandTable& table, ScanJob job = walk_scan_job);

}  // namespace qd::commands
