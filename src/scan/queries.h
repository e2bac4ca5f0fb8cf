#pragma once
// Questions asked of a stored tree across a whole subtree: its largest files, its bytes per
// file extension and a name search. Each is computed on demand from the arena (no index is
// kept beside the tree), walking the live subtree once through the child lists, so removed
// items never appear. Like the tree itself they are not thread-safe: the caller holds the tree
// lock for the whole query.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/tree.h"

namespace qd::scan {

// Lists are bounded so one answer stays small enough to cross to the page at once.
inline constexpr std::size_t kMaxFoundLimit = 10000;
// Characters of a search pattern; no file name comes close.
inline constexpr std::size_t kMaxPatternChars = 1000;

// Items in size order (ScanTree::size_order, then id), at most the asked limit; `more_count`
// items matched but were left out.
struct FoundList {
    std::vector<NodeId> items;
    std::uint64_t more_count = 0;
};

// The `limit` largest files below `under` (the node itself not counted).
FoundList largest_files(const ScanTree& tree, NodeId under, std::size_t limit);

// One file extension below a folder. `ext` is lower-cased and without its dot; "" gathers the
// files without one.
struct TypeTotal {
    std::string ext;
    std::uint64_t size = 0;
    std::uint64_t files = 0;
};

// Every extension of the files below `under`, largest byte total first (then by `ext`).
// Totals saturate at the 64-bit maximum, as the tree's own do.
std::vector<TypeTotal> type_totals(const ScanTree& tree, NodeId under);

// The extension of a file name, lower-cased, without the dot: the part after the last dot.
// "" when the name has no dot, ends with it, or starts with its only dot (".profile").
std::string extension_of(std::string_view name);

// A name pattern: `*` any run of characters, `?` exactly one character, everything else itself,
// letters compared without case (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic). An
// empty pattern matches every name.
class NamePattern {
public:
    // The compiled pattern, or the sentence that rejects it (not UTF-8, too long).
    static std::expected<NamePattern, std::string> compile(std::string_view pattern);
    bool matches(std::string_view name) const;

private:
    std::vector<char32_t> tokens_;  // folded characters, kAny for `?`, kRun for `*`
    // A pattern whose only wildcard is one leading `*` (the common "*.log") is a suffix test on
    // the folded name; kept apart so that case needs no backtracking.
    bool suffix_only_ = false;
    // ...and when that suffix is ASCII, the name's last bytes are compared as they are stored.
    std::string ascii_suffix_;
};

struct SearchFilter {
    NamePattern pattern;
    std::uint64_t min_size = 0;
    // Milliseconds since 1970; an item without a known time fails any time bound.
    std::optional<std::int64_t> modified_after;   // modified >= this
    std::optional<std::int64_t> modified_before;  // modified < this
};

// Files and folders below `under` that pass the filter, largest first, at most `limit`.
FoundList search(const ScanTree& tree, NodeId under, const SearchFilter& filter, std::size_t limit);

}  // namespace qd::scan
