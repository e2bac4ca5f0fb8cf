#include "scan/exclusions.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <fmt/format.h>

#include <algorithm>

namespace qd::scan {

namespace {

struct Translated {
    std::string regex;
    bool dir_only = false;
    bool negated = false;
    // Matched on the item's name alone (no '/' but a trailing one): `regex` is then the name's
    // and reads one name, so an item's path need not be built to match it.
    bool by_name = false;
    // The longest run of plain characters: no name without it can match.
    std::string must_have;
};

// A refusal: the sentence and nothing else, the position counted from 1 in the pattern as given.
std::string refusal(std::string_view pattern, std::size_t at, std::string_view why) {
    return fmt::format("The exclude pattern \"{}\" cannot be used: {} at position {}.", pattern, why, at + 1);
}

std::expected<Translated, std::string> translate(std::string_view given) {
    Translated t;
    std::string_view p = given;
    std::size_t offset = 0;  // of p within the pattern as given
    if (!p.empty() && p.front() == '!') {
        t.negated = true;
        p.remove_prefix(1);
        offset = 1;
    }
    while (!p.empty() && p.back() == '/' && !(p.size() >= 2 && p[p.size() - 2] == '\\')) {
        t.dir_only = true;
        p.remove_suffix(1);
    }
    const bool anchored = p.find('/') != std::string_view::npos;
    if (!p.empty() && p.front() == '/') {
        p.remove_prefix(1);
        offset += 1;
    }
    if (p.empty()) return std::unexpected(refusal(given, std::min(offset, given.size() - 1), "no name is left to match"));

    std::string& r = t.regex;
    // "(?:.*/)?" before a name's pattern would let it match the last name of a path: with the
    // name alone at hand it is not needed.
    t.by_name = !anchored;
    std::string literal;
    const auto flush = [&] {
        if (!literal.empty()) r += RE2::QuoteMeta(literal);
        if (literal.size() > t.must_have.size()) t.must_have = literal;
        literal.clear();
    };
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        const bool segment_start = i == 0 || p[i - 1] == '/';
        if (c == '*' && i + 1 < p.size() && p[i + 1] == '*' && segment_start &&
            (i + 2 == p.size() || p[i + 2] == '/')) {
            flush();
            if (i + 2 == p.size()) {
                r += ".*";  // everything below
                i += 1;
            } else {
                r += "(?:.*/)?";  // any number of folders, none included
                i += 2;
            }
        } else if (c == '*') {
            flush();
            while (i + 1 < p.size() && p[i + 1] == '*') ++i;
            r += "[^/]*";
        } else if (c == '?') {
            flush();
            r += "[^/]";
        } else if (c == '\\') {
            if (i + 1 == p.size()) return std::unexpected(refusal(given, offset + i, "\"\\\" has nothing after it"));
            literal += p[++i];
        } else if (c == '[') {
            flush();
            std::size_t j = i + 1;
            std::string cls = "[";
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
                cls += "^/";  // a class never matches the separator
                ++j;
            }
            bool first = true, closed = false;
            for (; j < p.size(); ++j) {
                const char d = p[j];
                if (d == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                if (d == '/') return std::unexpected(refusal(given, offset + j, "\"/\" inside \"[...]\""));
                if (d == '\\') {
                    if (j + 1 == p.size()) break;
                    cls += '\\';
                    cls += p[++j];
                } else if (d == '[' || d == ']' || d == '^') {
                    cls += '\\';
                    cls += d;
                } else {
                    cls += d;
                }
            }
            if (!closed) return std::unexpected(refusal(given, offset + i, "\"[\" has no closing \"]\""));
            cls += ']';
            // A range given backwards, say, is the automaton's to refuse.
            const RE2 check(cls, RE2::Quiet);
            if (!check.ok()) return std::unexpected(refusal(given, offset + i, "the \"[...]\" is not a valid set"));
            r += cls;
            i = j;
        } else {
            literal += c;
        }
    }
    flush();
    return t;
}

}  // namespace

struct ExclusionRules::Compiled {
    Compiled(const RE2::Options& o) : set(o, RE2::ANCHOR_BOTH) {}
    RE2::Set set;
    std::vector<bool> dir_only, negated;
    bool by_name = true;  // every pattern is matched on the name alone: the set holds name patterns
    // With names alone, each pattern's plain run, looked for before the automaton runs: most
    // names hold none of them, and a search for a few bytes is many times quicker than a match.
    // Empty when some pattern has no such run (then every name goes to the automaton).
    std::vector<std::string> must_have;
    bool fold_case = false;
    bool may_match(std::string_view name) const {
        if (must_have.empty()) return true;
        for (const std::string& m : must_have) {
            if (!fold_case) {
                if (name.find(m) != std::string_view::npos) return true;
            } else if (std::search(name.begin(), name.end(), m.begin(), m.end(), [](char a, char b) {
                           return ascii_lower(a) == b;
                       }) != name.end()) {
                return true;
            }
        }
        return false;
    }
    static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    bool decide(std::span<const int> hits, bool is_dir) const {
        // The last pattern that applies decides.
        int last = -1;
        for (const int i : hits)
            if (i > last && (is_dir || !dir_only[static_cast<std::size_t>(i)])) last = i;
        return last >= 0 && !negated[static_cast<std::size_t>(last)];
    }
};

ExclusionRules::ExclusionRules() = default;
ExclusionRules::ExclusionRules(ExclusionRules&&) noexcept = default;
ExclusionRules& ExclusionRules::operator=(ExclusionRules&&) noexcept = default;
ExclusionRules::~ExclusionRules() = default;

std::expected<ExclusionRules, std::string> ExclusionRules::compile(std::span<const std::string> patterns,
                                                                   NameCase names) {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingUTF8);
    o.set_case_sensitive(names == NameCase::Sensitive);
    o.set_dot_nl(true);  // names may hold line breaks
    o.set_log_errors(false);
    o.set_max_mem(std::int64_t{64} << 20);
    auto c = std::make_shared<Compiled>(o);
    ExclusionRules rules;
    std::vector<Translated> translated;
    std::vector<std::string_view> given;
    for (const std::string& raw : patterns) {
        std::string_view p = raw;
        while (!p.empty() && (p.back() == '\r' || p.back() == '\n')) p.remove_suffix(1);
        if (p.empty() || p.front() == '#') continue;
        auto t = translate(p);
        if (!t) return std::unexpected(std::move(t.error()));
        c->by_name = c->by_name && t->by_name;
        translated.push_back(std::move(*t));
        given.push_back(p);
    }
    // Folded letter case: only plain ASCII runs can be looked for byte by byte.
    c->fold_case = names == NameCase::Insensitive;
    constexpr std::size_t kMostLooks = 16;
    bool look = c->by_name && translated.size() <= kMostLooks;
    for (const Translated& t : translated) {
        if (t.must_have.empty() || (c->fold_case && std::ranges::any_of(t.must_have, [](char ch) {
                                        return static_cast<unsigned char>(ch) >= 0x80;
                                    })))
            look = false;
    }
    if (look)
        for (const Translated& t : translated) {
            std::string m = t.must_have;
            if (c->fold_case) std::ranges::transform(m, m.begin(), Compiled::ascii_lower);
            c->must_have.push_back(std::move(m));
        }
    for (std::size_t k = 0; k < translated.size(); ++k) {
        const std::string_view p = given[k];
        Translated* t = &translated[k];
        // With any pattern that needs the path, all are matched on it: a name's pattern then
        // matches the path's last name.
        if (!c->by_name && t->by_name) t->regex.insert(0, "(?:.*/)?");
        std::string error;
        if (c->set.Add(t->regex, &error) < 0)
            return std::unexpected(refusal(p, 0, "it does not read as a pattern"));
        c->dir_only.push_back(t->dir_only);
        c->negated.push_back(t->negated);
        ++rules.count_;
    }
    if (rules.count_ == 0) return rules;
    if (!c->set.Compile()) return std::unexpected(std::string("The exclude patterns are too many or too complex to be used together."));
    rules.compiled_ = std::move(c);
    return rules;
}

bool ExclusionRules::needs_path() const { return compiled_ && !compiled_->by_name; }

bool ExclusionRules::excluded(std::string_view path, bool is_dir) const {
    if (!compiled_) return false;
    if (compiled_->by_name) {
        const std::size_t slash = path.rfind('/');
        return excluded_name(slash == std::string_view::npos ? path : path.substr(slash + 1), is_dir);
    }
    thread_local std::vector<int> hits;
    hits.clear();
    if (!compiled_->set.Match(path, &hits)) return false;
    return compiled_->decide(hits, is_dir);
}

bool ExclusionRules::excluded_name(std::string_view name, bool is_dir) const {
    if (!compiled_ || !compiled_->may_match(name)) return false;
    thread_local std::vector<int> hits;
    hits.clear();
    if (!compiled_->set.Match(name, &hits)) return false;
    return compiled_->decide(hits, is_dir);
}

std::vector<std::string> command_line_words(const ScanOptions& options) {
    std::vector<std::string> words;
    for (const std::string& p : options.exclude) words.push_back("--exclude=" + p);
    if (options.one_file_system) words.emplace_back("--one-file-system");
    return words;
}

std::expected<std::shared_ptr<const WalkRules>, std::string> WalkRules::make(ScanOptions options, NameCase names) {
    auto rules = ExclusionRules::compile(options.exclude, names);
    if (!rules) return std::unexpected(std::move(rules.error()));
    auto w = std::make_shared<WalkRules>();
    w->options = std::move(options);
    w->rules = std::move(*rules);
    return w;
}

}  // namespace qd::scan
