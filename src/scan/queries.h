#pragma once
// Questions asked of a stored tree across a whole subtree: its largest files, its bytes per
// file extension and a name search. Each is computed on demand from the arena (no index is
// kept beside the tree), walking the live subtree once through the child lists, so removed
// items never appear. Like the tree itself they are not thread-safe against changes: the caller
// holds the tree lock (shared is enough) for the whole query. A query can be told to stop
// midway (StopCheck); it then gives back nothing.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/tree.h"

namespace re2 {
class RE2;
}

namespace qd::scan {

// Lists are bounded so one answer stays small enough to cross to the page at once.
inline constexpr std::size_t kMaxFoundLimit = 10000;
// Characters of a search pattern; no file name comes close.
inline constexpr std::size_t kMaxPatternChars = 1000;

// Asked by a query every kStopEvery items it visits (and before the first); when it answers
// true the query stops at once and gives back std::nullopt. An empty one never stops it.
using StopCheck = std::function<bool()>;
inline constexpr std::size_t kStopEvery = 1024;

// Items in size order (ScanTree::size_order, then id), at most the asked limit; `more_count`
// items matched but were left out.
struct FoundList {
    std::vector<NodeId> items;
    std::uint64_t more_count = 0;
};

// The `limit` largest files below `under` (the node itself not counted).
FoundList largest_files(const ScanTree& tree, NodeId under, std::size_t limit);
std::optional<FoundList> largest_files(const ScanTree& tree, NodeId under, std::size_t limit,
                                       const StopCheck& stop);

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
std::optional<std::vector<TypeTotal>> type_totals(const ScanTree& tree, NodeId under, const StopCheck& stop);

// The extension of a file name, lower-cased, without the dot: the part after the last dot.
// "" when the name has no dot, ends with it, or starts with its only dot (".profile").
std::string extension_of(std::string_view name);

// A name pattern: `*` any run of characters, `?` exactly one character, everything else itself
// (no other character is special: "[a]" is those three characters), letters compared without
// case (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic, one to one). An empty pattern
// matches every name. Names are their shown form (valid UTF-8); other bytes are matched as that
// form would show them, each invalid sequence one U+FFFD.
//
// Matching takes time in proportion to the name, whatever the pattern, and never waits on a
// `*` tried in one place after another. A pattern whose every `?` comes before its first `*`
// is compiled once into an RE2 automaton, which reads a name's bytes once: with literal
// characters after the `*`s its states stay few. A `?` after a `*` could make such an automaton
// need a state for every combination of the characters it has seen; those patterns follow the
// set of pattern positions a name could have reached instead, as bits, one step per character,
// over no more machine words than the name has characters.
class NamePattern {
public:
    // The compiled pattern, or the sentence that rejects it (not UTF-8, too long).
    static std::expected<NamePattern, std::string> compile(std::string_view pattern);
    bool matches(std::string_view name) const;

private:
    enum class Kind : std::uint8_t { Everything, AsciiSuffix, Automaton, Positions };
    struct PositionSet;
    bool positions_match(std::string_view name) const;

    Kind kind_ = Kind::Everything;
    // For a leading `*` followed by ASCII characters only (the common "*.log"): the folded
    // suffix, compared with the name's last bytes as they are stored.
    std::string ascii_suffix_;
    // The compiled forms; copies of a pattern share them (they are safe to match from any
    // thread).
    std::shared_ptr<const re2::RE2> automaton_;
    std::shared_ptr<const PositionSet> positions_;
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
std::optional<FoundList> search(const ScanTree& tree, NodeId under, const SearchFilter& filter, std::size_t limit,
                                const StopCheck& stop);

}  // namespace qd::scan
