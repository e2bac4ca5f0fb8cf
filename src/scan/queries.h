#pragma once
// Questions asked of a stored tree across a whole subtree: its largest files, its bytes per
// file extension and a name search. Each is computed on demand from the arena (no index is
// kept beside the tree), walking the live subtree once through the child lists, so removed
// items never appear. Like the tree itself they are not thread-safe against changes: the caller
// holds the tree lock (shared is enough) for the whole query. A query can be told to stop
// midway (StopCheck); it then gives back nothing.

#include <chrono>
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
// true the query stops at once and gives back std::nullopt. An empty one never stops it. A
// search by a regular expression asks before every item: one name can cost it thousands of
// steps (NamePattern::regular_expression).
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
//
// Two more forms answer the search box: a part of the name (`containing`) and a regular
// expression (`regular_expression`), both found anywhere in the name and both read by RE2's
// automata, so they too cost time in proportion to the name.
class NamePattern {
public:
    // The compiled pattern, or the sentence that rejects it (not UTF-8, too long).
    static std::expected<NamePattern, std::string> compile(std::string_view pattern);
    // Names holding `part` anywhere, letters compared by the same rule as patterns; every
    // character of `part` is itself (`*` and `?` too). An empty part is in every name.
    static std::expected<NamePattern, std::string> containing(std::string_view part);
    // Names in which the RE2 expression finds a match (anchor it with ^ and $ for the whole
    // name). Letters are compared without case by RE2's rule, Unicode's simple case folding,
    // which is a little wider than the patterns' one ("ſ" is an "s" too); "(?-i)" in the
    // expression turns case back on. The sentence that rejects one names the reason and the
    // character it was found at.
    //
    // RE2 reads a name in one pass of its DFA while the DFA's states fit in the automaton's
    // memory; an expression that needs more (a character 20 places after another, against
    // names that keep every combination alive) is read by stepping its whole live program on
    // each byte instead, still in time linear in the name, but times the program's size. The
    // program is therefore bounded ("The regular expression is too complex.").
    static std::expected<NamePattern, std::string> regular_expression(std::string_view expression);
    bool matches(std::string_view name) const;
    // Whether one name may cost many steps (a regular expression): worth a stop check each.
    bool costly() const { return kind_ == Kind::Expression; }

private:
    enum class Kind : std::uint8_t { Everything, AsciiSuffix, Automaton, Anywhere, Expression, Positions };
    struct PositionSet;
    bool positions_match(std::string_view name) const;

    Kind kind_ = Kind::Everything;
    // For a leading `*` followed by ASCII characters only (the common "*.log"): the folded
    // suffix, compared with the name's last bytes as they are stored.
    std::string ascii_suffix_;
    // The compiled forms; copies of a pattern share them (they are safe to match from any
    // thread). The automaton matches the whole name (Automaton) or any part of it (Anywhere).
    std::shared_ptr<const re2::RE2> automaton_;
    std::shared_ptr<const PositionSet> positions_;
};

// How the search box's text is read.
enum class SearchMode : std::uint8_t { Contains, Wildcard, Regex };

// Refused, as listing every item is not a search: `*` asks for that.
inline constexpr std::string_view kEmptySearchMessage = "Type a word or a pattern to search for.";

struct NameQuery {
    SearchMode mode;
    NamePattern pattern;
};

// The search box's text: written between slashes ("/^lib.*\.so$/") a regular expression; with
// a `*` or `?` a pattern over the whole name; any other text a part of the name ("lib" finds
// "libc.so" and "glibc"). Empty text, and an empty expression ("//"), get kEmptySearchMessage;
// each form is limited to kMaxPatternChars characters.
std::expected<NameQuery, std::string> read_name_query(std::string_view text);

// The folder that `relative` names below `from`: names separated by `/` (and `\` on Windows),
// "." staying and ".." going up (not above the scanned folder), each name compared as stored
// first and then without case by the patterns' rule. std::nullopt when no such item is live;
// it may be a file.
std::optional<NodeId> item_at(const ScanTree& tree, NodeId from, std::string_view relative);

struct SearchFilter {
    NamePattern pattern;
    std::uint64_t min_size = 0;
    // Milliseconds since 1970; an item without a known time fails any time bound.
    std::optional<std::int64_t> modified_after;   // modified >= this
    std::optional<std::int64_t> modified_before;  // modified < this
    // How long a search by a regular expression may walk (none: as long as it takes). Past
    // it, or once the share of the items gone through says the whole walk would take longer,
    // the search stops (SearchStop::TooSlow). Other patterns cost a few passes over the names.
    std::optional<std::chrono::milliseconds> time_limit;
};

// Why a search gave back no list: its StopCheck said so, or it would have taken too long.
enum class SearchStop : std::uint8_t { Stopped, TooSlow };

inline constexpr std::string_view kSearchTooSlowMessage =
    "The search was stopped: this regular expression takes too long over these names. "
    "A simpler one, or a word or a pattern with * and ?, finds them faster.";

// Files and folders below `under` that pass the filter, largest first, at most `limit`.
FoundList search(const ScanTree& tree, NodeId under, const SearchFilter& filter, std::size_t limit);
std::expected<FoundList, SearchStop> search(const ScanTree& tree, NodeId under, const SearchFilter& filter,
                                            std::size_t limit, const StopCheck& stop);

}  // namespace qd::scan
