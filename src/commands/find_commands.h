#pragma once
// largest_files, type_totals and search (and ancestors, to find a listed item in the tree): lists over the stored tree that answer "which files
// are biggest", "how much is of which type" and "where are the items named so". Each answers
// under the shared tree lock, so one answer is one consistent state of the tree, and names its
// items by (generation, id) with their paths so the page can act on them as on tree rows. Each
// of the three lists gives way to a newer list of its kind and to a change of the tree,
// answering "SUPERSEDED" (QueryTicket).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/state.h"
#include "commands/table.h"
#include "host/host.h"
#include "scan/queries.h"

namespace qd::commands {

// Arguments checked before the tree is looked at; a bad one is answered with this sentence.
inline constexpr std::string_view kLimitMessage = "The limit must be a whole number from 1 to 10000.";
// How long a search by a regular expression may take before it stops with
// scan::kSearchTooSlowMessage (the ordinary ones take well under a second on millions of items).
inline constexpr std::chrono::milliseconds kSearchTimeLimit{5000};

host::Reply largest_files(AppState& state, std::uint64_t generation, std::uint32_t id, std::uint64_t limit);
host::Reply type_totals(AppState& state, std::uint64_t generation, std::uint32_t id);

struct SearchArgs {
    // The search box's text, read by scan::read_name_query; the answer names the way it was
    // read ("mode": "contains", "wildcard" or "regex").
    std::string pattern;
    std::uint64_t min_size = 0;
    // Milliseconds since 1970; 0 is no bound.
    std::uint64_t modified_after = 0;
    std::uint64_t modified_before = 0;
    std::uint64_t limit = 0;
    // A folder to search instead of the one named by (generation, id): a path relative to it,
    // or the full path of a folder of this scan. The answer is about that folder.
    std::optional<std::string> in;
};
host::Reply search(AppState& state, std::uint64_t generation, std::uint32_t id, const SearchArgs& args);

// The ids of the folders that hold the item, from the root down to its parent ([] for the
// root): what the page opens to show a listed item in the tree.
host::Reply ancestors(AppState& state, std::uint64_t generation, std::uint32_t id);

// Adds the four commands to `table` (tasks: they walk a whole subtree).
void register_find_commands(CommandTable& table);

}  // namespace qd::commands
