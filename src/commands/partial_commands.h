#pragma once
// scan_partial: what a running scan already shows of the scanned folder, for the page to draw
// while the walk goes on.

#include <cstddef>
#include <string>

#include "commands/state.h"
#include "host/host.h"
#include "scan/partial_tree.h"

namespace qd::commands {

// The most children one answer carries; the rest are summed up in moreCount and moreSize.
inline constexpr std::size_t kPartialItems = 200;

// `{"started":bool,"name","size","allocated","files","dirs","items":[...],"moreCount",
// "moreSize","moreAllocated"}`; each item `{"name","dir","size","allocated","files","dirs",
// "scanning","excluded"}`.
std::string partial_tree_json(const scan::PartialTree::Snapshot& s);

// Instant. Null when no scan runs. `by`: "allocated" orders the children by space on disk.
host::Reply scan_partial(AppState& state, bool by_allocated);

}  // namespace qd::commands
