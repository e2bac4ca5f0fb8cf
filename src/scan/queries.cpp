#include "scan/queries.h"

#include <re2/re2.h>

#include <chrono>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace qd::scan {

namespace {

constexpr char32_t kAny = 0xFFFFFFFF;  // `?`
constexpr char32_t kRun = 0xFFFFFFFE;  // `*`

// Simple one-to-one lower-casing of the letters of the scripts file names are mostly written
// in; other characters compare as they are.
char32_t fold(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        if (c == 0x178) return 0xFF;
        // Pairs start on even code points, except in the stretches that start on odd ones.
        const bool odd_pairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        const bool upper = odd_pairs ? (c & 1) : !(c & 1);
        return upper ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

// Decodes valid UTF-8 (the stored display names are) into folded characters.
void fold_into(std::string_view s, std::vector<char32_t>& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char b = *p;
        char32_t c;
        if (b < 0x80) {
            out.push_back((b >= 'A' && b <= 'Z') ? b + 32 : b);
            ++p;
            continue;
        }
        int extra;
        if (b >= 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else if (b >= 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else {
            c = b & 0x1F;
            extra = 1;
        }
        ++p;
        for (; extra > 0 && p < end; --extra, ++p) c = (c << 6) | (*p & 0x3F);
        out.push_back(fold(c));
    }
}

// The lower-cased extension of `name` into `out` ("" when it has none).
void extension_into(std::string_view name, std::string& out, std::vector<char32_t>& scratch) {
    out.clear();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return;
    const std::string_view ext = name.substr(dot + 1);
    bool ascii = true;
    for (const char ch : ext) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80) {
            ascii = false;
            break;
        }
        out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : ch;
    }
    if (ascii) return;
    out.clear();
    fold_into(ext, scratch);
    for (const char32_t c : scratch) platform::append_utf8(out, c);
}

// Calls `visit(id, node)` for every live item below `under`, folders before their contents;
// false when `stop` ended the walk first.
template <class Visit>
bool walk_below(const ScanTree& tree, NodeId under, const StopCheck& stop, Visit&& visit,
                std::size_t stop_every = kStopEvery) {
    std::vector<NodeId> stack{under};
    std::size_t until_check = 0;
    while (!stack.empty()) {
        const NodeId cur = stack.back();
        stack.pop_back();
        for (const NodeId child : tree.children(cur)) {
            if (until_check-- == 0) {
                if (stop && stop()) return false;
                until_check = stop_every - 1;
            }
            const Node& n = tree.node(child);
            visit(child, n);
            if (n.child_count) stack.push_back(child);
        }
    }
    return true;
}

// The `limit` best items offered, in size order; the worst kept one sits at the heap's front
// so most candidates are turned away by one size comparison.
class TopN {
public:
    TopN(const ScanTree& tree, std::size_t limit) : tree_(tree), limit_(limit) {
        heap_.reserve(std::min<std::size_t>(limit, 4096));
    }

    void offer(NodeId id, std::uint64_t size) {
        if (heap_.size() < limit_) {
            heap_.push_back(id);
            std::push_heap(heap_.begin(), heap_.end(), better());
            return;
        }
        ++more_;
        if (limit_ == 0) return;
        const NodeId worst = heap_.front();
        if (size < tree_.node(worst).size || !better()(id, worst)) return;
        std::pop_heap(heap_.begin(), heap_.end(), better());
        heap_.back() = id;
        std::push_heap(heap_.begin(), heap_.end(), better());
    }

    FoundList finish() && {
        std::sort_heap(heap_.begin(), heap_.end(), better());
        return FoundList{std::move(heap_), more_};
    }

private:
    struct Better {
        const ScanTree* tree;
        bool operator()(NodeId a, NodeId b) const {
            if (a == b) return false;
            const Node& x = tree->node(a);
            const Node& y = tree->node(b);
            if (by_size_then_name(x.size, tree->name(a), y.size, tree->name(b))) return true;
            if (by_size_then_name(y.size, tree->name(b), x.size, tree->name(a))) return false;
            return a < b;
        }
    };
    Better better() const { return Better{&tree_}; }

    const ScanTree& tree_;
    std::size_t limit_;
    std::vector<NodeId> heap_;
    std::uint64_t more_ = 0;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::optional<FoundList> largest_files(const ScanTree& tree, NodeId under, std::size_t limit,
                                       const StopCheck& stop) {
    TopN top(tree, limit);
    const bool done = walk_below(tree, under, stop, [&](NodeId id, const Node& n) {
        if (!n.is_dir()) top.offer(id, n.size);
    });
    if (!done) return std::nullopt;
    return std::move(top).finish();
}

FoundList largest_files(const ScanTree& tree, NodeId under, std::size_t limit) {
    return *largest_files(tree, under, limit, StopCheck());
}

std::string extension_of(std::string_view name) {
    std::string out;
    std::vector<char32_t> scratch;
    extension_into(name, out, scratch);
    return out;
}

std::optional<std::vector<TypeTotal>> type_totals(const ScanTree& tree, NodeId under, const StopCheck& stop) {
    std::unordered_map<std::string, TypeTotal, StringHash, std::equal_to<>> by_ext;
    std::string ext;
    std::vector<char32_t> scratch;
    // Runs of files with one extension are common (a folder of photos); the last hit is reused.
    TypeTotal* last = nullptr;
    const bool done = walk_below(tree, under, stop, [&](NodeId id, const Node& n) {
        if (n.is_dir()) return;
        extension_into(tree.name(id), ext, scratch);
        if (!last || last->ext != ext) {
            auto it = by_ext.find(std::string_view(ext));
            if (it == by_ext.end()) it = by_ext.emplace(ext, TypeTotal{ext, 0, 0}).first;
            last = &it->second;
        }
        last->size = saturating_add(last->size, n.size);
        last->files += 1;
    });
    if (!done) return std::nullopt;
    std::vector<TypeTotal> out;
    out.reserve(by_ext.size());
    for (auto& [key, total] : by_ext) out.push_back(std::move(total));
    std::sort(out.begin(), out.end(), [](const TypeTotal& a, const TypeTotal& b) {
        return by_size_then_name(a.size, a.ext, b.size, b.ext);
    });
    return out;
}

std::vector<TypeTotal> type_totals(const ScanTree& tree, NodeId under) { return *type_totals(tree, under, StopCheck()); }

namespace {

// The characters that fold() turns into `lower`, besides `lower` itself: every case of a
// letter the pattern names. fold() changes nothing from U+0500 on.
constexpr char32_t kFoldedBelow = 0x500;
const std::vector<char32_t>& other_cases(char32_t lower) {
    static const std::array<std::vector<char32_t>, kFoldedBelow> table = [] {
        std::array<std::vector<char32_t>, kFoldedBelow> t;
        for (char32_t c = 0; c < kFoldedBelow; ++c)
            if (const char32_t f = fold(c); f != c) t[f].push_back(c);
        return t;
    }();
    static const std::vector<char32_t> none;
    return lower < kFoldedBelow ? table[lower] : none;
}

void append_code_point(std::string& re, char32_t c) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHex[c & 0xF];
        c >>= 4;
    } while (c);
    re += "\\x{";
    while (n) re += digits[--n];
    re += '}';
}

// Memory the automaton of one search may take.
constexpr std::int64_t kAutomatonMemory = std::int64_t{32} << 20;
// ...and that of a regular expression. More memory does not save the expressions whose DFA
// outgrows it (it only fills longer before RE2 gives up on it and steps the program instead:
// measured, a hostile expression over random names ran slower with 32 or 128 MiB than with 8),
// while 8 MiB keeps every DFA of the expressions people write (\pL{16} included) in its memory.
constexpr std::int64_t kExpressionMemory = std::int64_t{8} << 20;
// Instructions of a regular expression's program: room for any expression written by hand
// ("\pL{16}" is 19,000), while none costs more than that much per byte of a name.
constexpr int kMaxRegexInstructions = 20000;

}  // namespace

// Position i (0 to `count`) stands for "the pattern's first i characters are matched"; `*`s
// are loops that let a position stay while a name character goes by. Bit i of a mask is
// position i: masks are `words` 64-bit words, the lowest position in the lowest bit.
struct NamePattern::PositionSet {
    std::size_t count = 0;  // characters of the pattern, `?` included, `*` not
    std::size_t words = 0;
    std::vector<std::uint64_t> loop;  // positions a `*` follows
    std::vector<std::uint64_t> any;   // positions reached by a `?`
    // Positions reached by a folded character: by an ASCII one through the table, by another
    // through `others` (sorted by character), by any character not in the pattern through `any`.
    std::vector<std::uint64_t> ascii;  // 128 masks
    std::vector<std::pair<char32_t, std::vector<std::uint64_t>>> others;

    const std::uint64_t* reached_by(char32_t c) const {
        if (c < 0x80) return ascii.data() + c * words;
        const auto it = std::lower_bound(others.begin(), others.end(), c,
                                         [](const auto& o, char32_t x) { return o.first < x; });
        return it != others.end() && it->first == c ? it->second.data() : any.data();
    }

    static void set(std::uint64_t* mask, std::size_t bit) { mask[bit / 64] |= std::uint64_t{1} << (bit % 64); }

    explicit PositionSet(const std::vector<char32_t>& tokens) {
        for (const char32_t t : tokens) count += t != kRun;
        words = count / 64 + 1;
        loop.assign(words, 0);
        any.assign(words, 0);
        std::size_t at = 0;
        std::vector<std::pair<char32_t, std::size_t>> literal;  // (character, position)
        for (const char32_t t : tokens) {
            if (t == kRun) {
                set(loop.data(), at);
                continue;
            }
            ++at;
            if (t == kAny) set(any.data(), at);
            else literal.emplace_back(t, at);
        }
        ascii.assign(128 * words, 0);
        for (std::size_t c = 0; c < 128; ++c)
            for (std::size_t w = 0; w < words; ++w) ascii[c * words + w] = any[w];
        std::sort(literal.begin(), literal.end());
        for (const auto& [c, pos] : literal) {
            std::uint64_t* mask;
            if (c < 0x80) {
                mask = ascii.data() + c * words;
            } else {
                if (others.empty() || others.back().first != c) others.emplace_back(c, any);
                mask = others.back().second.data();
            }
            set(mask, pos);
        }
    }
};

bool NamePattern::positions_match(std::string_view name) const {
    const PositionSet& p = *positions_;
    std::string shown;
    if (!platform::is_valid_utf8(name)) {
        shown = platform::to_utf8_lossy(name);
        name = shown;
    }
    const auto* at = reinterpret_cast<const unsigned char*>(name.data());
    const auto* const end = at + name.size();
    std::size_t n = 0;  // characters: the bytes that start one
    for (const auto* b = at; b < end; ++b) n += (*b & 0xC0) != 0x80;
    const std::size_t k = p.count;
    if (n < k) return false;  // every pattern character but `*` takes one name character

    // Names are short: their positions fit on the stack but for the longest patterns.
    constexpr std::size_t kStackWords = 8;
    std::uint64_t stack_words[kStackWords];
    std::vector<std::uint64_t> heap_words;
    std::uint64_t* state = stack_words;
    if (p.words > kStackWords) {
        heap_words.resize(p.words);
        state = heap_words.data();
    }
    const std::uint64_t* const loop = p.loop.data();
    const std::uint64_t* const ascii = p.ascii.data();
    const auto next_reached = [&]() {
        char32_t c = *at++;
        if (c < 0x80) return ascii + (c - 'A' < 26 ? c + 32 : c) * p.words;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        c &= extra == 3 ? 0x07 : extra == 2 ? 0x0F : 0x1F;
        for (; extra > 0; --extra) c = (c << 6) | (*at++ & 0x3F);
        return p.reached_by(fold(c));
    };
    if (p.words == 1) {  // most patterns: one word, no bounds to keep
        std::uint64_t positions = 1;
        const std::uint64_t stay = loop[0];
        while (at < end) {
            positions = ((positions << 1) & *next_reached()) | (positions & stay);
            if (!positions) return false;
        }
        return (positions >> k) & 1;
    }
    std::fill(state, state + p.words, 0);
    state[0] = 1;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t* const reached = next_reached();
        // After this character only the positions from `low` (where the rest of the name can
        // still reach the end) to `high` (one further per character at most) can lead to a
        // match: at most as many as the name is longer than the pattern. The words below them
        // are left as they are; they only ever feed positions below `low`.
        const std::size_t left = n - j - 1;
        const std::size_t low = k > left ? k - left : 0;
        const std::size_t high = j + 1 < k ? j + 1 : k;
        const std::size_t first = low / 64, last = high / 64;
        std::uint64_t carry = first ? state[first - 1] >> 63 : 0;
        std::uint64_t alive = 0;
        for (std::size_t w = first; w <= last; ++w) {
            const std::uint64_t was = state[w];
            const std::uint64_t now = (((was << 1) | carry) & reached[w]) | (was & loop[w]);
            carry = was >> 63;
            state[w] = now;
            alive |= now;
        }
        if (!alive) return false;
    }
    return (state[k / 64] >> (k % 64)) & 1;
}

namespace {

std::string too_long_message() {
    return "The search pattern is too long: at most " + std::to_string(kMaxPatternChars) + " characters.";
}

// The characters of a pattern or a part of a name, folded, or the sentence that refuses them.
std::expected<std::vector<char32_t>, std::string> folded_chars(std::string_view text) {
    // No character takes more than four bytes: a longer text is refused before it is read.
    if (text.size() > 4 * kMaxPatternChars) return std::unexpected(too_long_message());
    if (!platform::is_valid_utf8(text)) return std::unexpected(std::string("The search pattern is not valid text."));
    std::vector<char32_t> chars;
    fold_into(text, chars);
    if (chars.size() > kMaxPatternChars) return std::unexpected(too_long_message());
    return chars;
}

// Every character by its code point, so nothing in it is read as syntax, with every case of
// it by this program's rule; kRun and kAny as `.*` and `.`.
std::string spelled_out(const std::vector<char32_t>& tokens) {
    std::string re;
    re.reserve(tokens.size() * 16);
    for (const char32_t t : tokens) {
        if (t == kRun) {
            re += ".*";
        } else if (t == kAny) {
            re += '.';
        } else if (const std::vector<char32_t>& others = other_cases(t); others.empty()) {
            append_code_point(re, t);
        } else {
            re += '[';
            append_code_point(re, t);
            for (const char32_t o : others) append_code_point(re, o);
            re += ']';
        }
    }
    return re;
}

RE2::Options automaton_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_case_sensitive(true);  // the cases are spelled out, by this program's rule
    options.set_dot_nl(true);          // a name may hold a line break
    options.set_never_capture(true);
    options.set_log_errors(false);
    options.set_max_mem(kAutomatonMemory);
    return options;
}

const std::string kTooComplex = "The search pattern is too complex.";

}  // namespace

std::expected<NamePattern, std::string> NamePattern::compile(std::string_view pattern) {
    auto chars = folded_chars(pattern);
    if (!chars) return std::unexpected(std::move(chars.error()));
    std::vector<char32_t> tokens;  // folded characters, kAny for `?`, kRun for `*`
    for (const char32_t c : *chars) {
        if (c == '*') {
            if (!tokens.empty() && tokens.back() == kRun) continue;  // "**" is "*"
            tokens.push_back(kRun);
        } else {
            tokens.push_back(c == '?' ? kAny : c);
        }
    }
    NamePattern p;
    if (tokens.empty() || (tokens.size() == 1 && tokens[0] == kRun)) return p;  // every name
    if (tokens.front() == kRun &&
        std::all_of(tokens.begin() + 1, tokens.end(), [](char32_t c) { return c < 0x80; })) {
        p.kind_ = Kind::AsciiSuffix;
        for (auto it = tokens.begin() + 1; it != tokens.end(); ++it) p.ascii_suffix_ += static_cast<char>(*it);
        return p;
    }
    const auto first_run = std::find(tokens.begin(), tokens.end(), kRun);
    if (std::find(first_run, tokens.end(), kAny) != tokens.end()) {
        p.kind_ = Kind::Positions;
        p.positions_ = std::make_shared<const PositionSet>(tokens);
        return p;
    }
    auto automaton = std::make_shared<const RE2>(spelled_out(tokens), automaton_options());
    if (!automaton->ok()) return std::unexpected(kTooComplex);
    p.kind_ = Kind::Automaton;
    p.automaton_ = std::move(automaton);
    return p;
}

std::expected<NamePattern, std::string> NamePattern::containing(std::string_view part) {
    auto chars = folded_chars(part);
    if (!chars) return std::unexpected(std::move(chars.error()));
    NamePattern p;
    if (chars->empty()) return p;
    // Searched for anywhere: RE2 finds the first place in one pass over the name's bytes.
    auto automaton = std::make_shared<const RE2>(spelled_out(*chars), automaton_options());
    if (!automaton->ok()) return std::unexpected(kTooComplex);
    p.kind_ = Kind::Anywhere;
    p.automaton_ = std::move(automaton);
    return p;
}

namespace {

// Characters of `text` before its byte `at`: a position as the user counts it.
std::size_t chars_before(std::string_view text, std::size_t at) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    return n;
}

// Where (a byte offset) the bracket that RE2 found unbalanced is: the `(` never closed, or the
// `)` that closes nothing; escapes, \Q…\E and character classes hold no brackets.
std::size_t unbalanced_bracket(std::string_view re) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < re.size(); ++i) {
        const char c = re[i];
        if (c == '\\') {
            if (i + 1 < re.size() && re[i + 1] == 'Q') {
                const std::size_t end = re.find("\\E", i + 2);
                if (end == std::string_view::npos) break;
                i = end + 1;
            } else {
                ++i;
            }
        } else if (c == '[') {
            std::size_t j = i + 1;
            if (j < re.size() && re[j] == '^') ++j;
            if (j < re.size() && re[j] == ']') ++j;  // a leading ] is itself
            for (; j < re.size() && re[j] != ']'; ++j) {
                if (re[j] == '\\') ++j;
                else if (re[j] == '[' && j + 1 < re.size() && re[j + 1] == ':') {
                    const std::size_t end = re.find(":]", j + 2);
                    if (end != std::string_view::npos) j = end + 1;
                }
            }
            i = j;
        } else if (c == '(') {
            open.push_back(i);
        } else if (c == ')') {
            if (open.empty()) return i;
            open.pop_back();
        }
    }
    return open.empty() ? re.size() : open.back();
}

}  // namespace

std::expected<NamePattern, std::string> NamePattern::regular_expression(std::string_view expression) {
    // Counted as patterns are; folding does not change how many characters there are.
    auto chars = folded_chars(expression);
    if (!chars) return std::unexpected(std::move(chars.error()));
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_case_sensitive(false);
    options.set_never_capture(true);
    options.set_log_errors(false);
    options.set_max_mem(kExpressionMemory);
    auto automaton = std::make_shared<const RE2>(re2::StringPiece(expression.data(), expression.size()), options);
    if (!automaton->ok()) {
        if (automaton->error_code() == RE2::ErrorPatternTooLarge)
            return std::unexpected(std::string("The regular expression is too complex."));
        // RE2 says "reason: the text at fault"; the reason stays, the text becomes its place.
        std::string reason = automaton->error();
        const std::string& arg = automaton->error_arg();
        if (!arg.empty() && reason.size() > arg.size() + 2 && reason.ends_with(": " + arg))
            reason.resize(reason.size() - arg.size() - 2);
        std::size_t at;  // byte offset of the character at fault
        switch (automaton->error_code()) {
            case RE2::ErrorMissingParen:
                at = unbalanced_bracket(expression);
                reason = "missing ) for the (";
                break;
            case RE2::ErrorUnexpectedParen: at = unbalanced_bracket(expression); break;
            case RE2::ErrorMissingBracket:
                // RE2 hands back the rest of the expression from the class's [ on.
                at = expression.ends_with(arg) ? expression.size() - arg.size() : expression.find(arg);
                reason = "missing ] for the [";
                break;
            default:
                if (arg.empty()) {  // a \ at the end
                    at = expression.empty() ? 0 : expression.size() - 1;
                } else {
                    at = expression.find(arg);
                }
        }
        if (at == std::string_view::npos) at = 0;
        return std::unexpected("The regular expression is not valid: " + reason + " at position " +
                               std::to_string(chars_before(expression, at) + 1) + ".");
    }
    // Bounding the program bounds the cost per byte when RE2 cannot keep its DFA (classes like
    // \pL take a thousand instructions each).
    if (automaton->ProgramSize() > kMaxRegexInstructions)
        return std::unexpected(std::string("The regular expression is too complex."));
    NamePattern p;
    p.kind_ = Kind::Expression;
    p.automaton_ = std::move(automaton);
    return p;
}

std::expected<NameQuery, std::string> read_name_query(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string(kEmptySearchMessage));
    if (text.size() >= 2 && text.front() == '/' && text.back() == '/') {
        const std::string_view expression = text.substr(1, text.size() - 2);
        if (expression.empty()) return std::unexpected(std::string(kEmptySearchMessage));
        auto p = NamePattern::regular_expression(expression);
        if (!p) return std::unexpected(std::move(p.error()));
        return NameQuery{SearchMode::Regex, std::move(*p)};
    }
    if (text.find_first_of("*?") != std::string_view::npos) {
        auto p = NamePattern::compile(text);
        if (!p) return std::unexpected(std::move(p.error()));
        return NameQuery{SearchMode::Wildcard, std::move(*p)};
    }
    auto p = NamePattern::containing(text);
    if (!p) return std::unexpected(std::move(p.error()));
    return NameQuery{SearchMode::Contains, std::move(*p)};
}

std::optional<NodeId> item_at(const ScanTree& tree, NodeId from, std::string_view relative) {
    const bool windows = platform::native_path_style() == platform::PathStyle::Windows;
    const auto is_sep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
    std::vector<char32_t> want, have;
    NodeId cur = from;
    std::size_t at = 0;
    while (at <= relative.size()) {
        std::size_t end = at;
        while (end < relative.size() && !is_sep(relative[end])) ++end;
        const std::string_view name = relative.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!tree.node(cur).has_parent()) return std::nullopt;
            cur = tree.node(cur).parent;
            continue;
        }
        std::optional<NodeId> found;
        for (const NodeId child : tree.children(cur))
            if (tree.name(child) == name) {
                found = child;
                break;
            }
        if (!found) {
            fold_into(platform::to_utf8_lossy(name), want);
            for (const NodeId child : tree.children(cur)) {
                fold_into(tree.name(child), have);
                if (have == want) {
                    found = child;
                    break;
                }
            }
        }
        if (!found) return std::nullopt;
        cur = *found;
    }
    return cur;
}

bool NamePattern::matches(std::string_view name) const {
    switch (kind_) {
        case Kind::Everything: return true;
        case Kind::AsciiSuffix: {
            // A byte of a multi-byte character is never equal to an ASCII one, and no other
            // character folds to ASCII, so the bytes decide.
            const std::size_t n = ascii_suffix_.size();
            if (name.size() < n) return false;
            const char* tail = name.data() + name.size() - n;
            for (std::size_t i = 0; i < n; ++i) {
                const auto b = static_cast<unsigned char>(tail[i]);
                if (((b >= 'A' && b <= 'Z') ? b + 32 : b) != static_cast<unsigned char>(ascii_suffix_[i]))
                    return false;
            }
            return true;
        }
        case Kind::Positions: return positions_match(name);
        case Kind::Automaton:
        case Kind::Anywhere:
        case Kind::Expression: break;
    }
    // The automaton reads UTF-8 only; the tree's names always are.
    std::string shown;
    if (!platform::is_valid_utf8(name)) {
        shown = platform::to_utf8_lossy(name);
        name = shown;
    }
    const re2::StringPiece text(name.data(), name.size());
    return kind_ == Kind::Automaton ? RE2::FullMatch(text, *automaton_) : RE2::PartialMatch(text, *automaton_);
}

namespace {

// Watches a search against its time limit: stopped once past it, or sooner when the share of
// the items gone through says the whole walk would take more than that (looked at from a tenth
// of the limit on, so that a slow start alone decides nothing).
class SearchClock {
public:
    SearchClock(const ScanTree& tree, NodeId under, std::optional<std::chrono::milliseconds> limit)
        : limit_(limit), start_(std::chrono::steady_clock::now()) {
        const Node& n = tree.node(under);
        total_ = static_cast<double>(n.files + n.dirs);
    }

    // Called for each item walked; true once the search is to stop.
    bool too_slow() {
        if (!limit_) return false;
        ++walked_;
        if (--until_look_ > 0) return false;
        until_look_ = kLookEvery;
        const auto spent = std::chrono::steady_clock::now() - start_;
        if (spent >= *limit_) return slow_ = true;
        if (spent * 10 < *limit_) return false;
        const double whole = std::chrono::duration<double>(spent).count() * total_ / static_cast<double>(walked_);
        return slow_ = whole > std::chrono::duration<double>(*limit_).count();
    }
    bool slow() const { return slow_; }

private:
    static constexpr int kLookEvery = 16;  // a clock reading is cheap next to 16 names' matching
    std::optional<std::chrono::milliseconds> limit_;
    std::chrono::steady_clock::time_point start_;
    double total_ = 0;
    std::uint64_t walked_ = 0;
    int until_look_ = 1;
    bool slow_ = false;
};

}  // namespace

std::expected<FoundList, SearchStop> search(const ScanTree& tree, NodeId under, const SearchFilter& filter,
                                            std::size_t limit, const StopCheck& stop) {
    TopN top(tree, limit);
    const bool timed = filter.modified_after || filter.modified_before;
    SearchClock clock(tree, under, filter.pattern.costly() ? filter.time_limit : std::nullopt);
    const StopCheck stop_or_slow = [&] { return (stop && stop()) || clock.too_slow(); };
    const bool done = walk_below(tree, under, stop_or_slow, [&](NodeId id, const Node& n) {
        if (n.size < filter.min_size) return;
        if (timed) {
            if (n.modified == platform::kNoTime) return;
            if (filter.modified_after && n.modified < *filter.modified_after) return;
            if (filter.modified_before && n.modified >= *filter.modified_before) return;
        }
        if (!filter.pattern.matches(tree.name(id))) return;
        top.offer(id, n.size);
    }, filter.pattern.costly() ? 1 : kStopEvery);
    if (!done) return std::unexpected(clock.slow() ? SearchStop::TooSlow : SearchStop::Stopped);
    return std::move(top).finish();
}

FoundList search(const ScanTree& tree, NodeId under, const SearchFilter& filter, std::size_t limit) {
    SearchFilter unbounded = filter;
    unbounded.time_limit.reset();
    return *search(tree, under, unbounded, limit, StopCheck());
}

}  // namespace qd::scan
