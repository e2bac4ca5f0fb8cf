#include "scan/queries.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/fs.h"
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

// Calls `visit(id, node)` for every live item below `under`, folders before their contents.
template <class Visit>
void walk_below(const ScanTree& tree, NodeId under, Visit&& visit) {
    std::vector<NodeId> stack{under};
    while (!stack.empty()) {
        const NodeId cur = stack.back();
        stack.pop_back();
        for (const NodeId child : tree.children(cur)) {
            const Node& n = tree.node(child);
            visit(child, n);
            if (n.child_count) stack.push_back(child);
        }
    }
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

FoundList largest_files(const ScanTree& tree, NodeId under, std::size_t limit) {
    TopN top(tree, limit);
    walk_below(tree, under, [&](NodeId id, const Node& n) {
        if (!n.is_dir()) top.offer(id, n.size);
    });
    return std::move(top).finish();
}

std::string extension_of(std::string_view name) {
    std::string out;
    std::vector<char32_t> scratch;
    extension_into(name, out, scratch);
    return out;
}

std::vector<TypeTotal> type_totals(const ScanTree& tree, NodeId under) {
    std::unordered_map<std::string, TypeTotal, StringHash, std::equal_to<>> by_ext;
    std::string ext;
    std::vector<char32_t> scratch;
    // Runs of files with one extension are common (a folder of photos); the last hit is reused.
    TypeTotal* last = nullptr;
    walk_below(tree, under, [&](NodeId id, const Node& n) {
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
    std::vector<TypeTotal> out;
    out.reserve(by_ext.size());
    for (auto& [key, total] : by_ext) out.push_back(std::move(total));
    std::sort(out.begin(), out.end(), [](const TypeTotal& a, const TypeTotal& b) {
        return by_size_then_name(a.size, a.ext, b.size, b.ext);
    });
    return out;
}

std::expected<NamePattern, std::string> NamePattern::compile(std::string_view pattern) {
    if (!platform::is_valid_utf8(pattern))
        return std::unexpected(std::string("The search pattern is not valid text."));
    NamePattern p;
    std::vector<char32_t> chars;
    fold_into(pattern, chars);
    if (chars.size() > kMaxPatternChars)
        return std::unexpected(
            "The search pattern is too long: at most " + std::to_string(kMaxPatternChars) + " characters.");
    for (const char32_t c : chars) {
        if (c == '*') {
            if (!p.tokens_.empty() && p.tokens_.back() == kRun) continue;  // "**" is "*"
            p.tokens_.push_back(kRun);
        } else if (c == '?') {
            p.tokens_.push_back(kAny);
        } else {
            p.tokens_.push_back(c);
        }
    }
    if (p.tokens_.empty()) p.tokens_.push_back(kRun);
    p.suffix_only_ = p.tokens_.front() == kRun &&
                     std::none_of(p.tokens_.begin() + 1, p.tokens_.end(),
                                  [](char32_t c) { return c == kRun || c == kAny; });
    if (p.suffix_only_ &&
        std::all_of(p.tokens_.begin() + 1, p.tokens_.end(), [](char32_t c) { return c < 0x80; }))
        for (auto it = p.tokens_.begin() + 1; it != p.tokens_.end(); ++it) p.ascii_suffix_ += static_cast<char>(*it);
    return p;
}

bool NamePattern::matches(std::string_view name) const {
    if (suffix_only_ && (!ascii_suffix_.empty() || tokens_.size() == 1)) {
        // A byte of a multi-byte character is never equal to an ASCII one, so bytes decide.
        const std::size_t n = ascii_suffix_.size();
        if (name.size() < n) return false;
        const char* tail = name.data() + name.size() - n;
        for (std::size_t i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(tail[i]);
            if (((b >= 'A' && b <= 'Z') ? b + 32 : b) != static_cast<unsigned char>(ascii_suffix_[i])) return false;
        }
        return true;
    }
    thread_local std::vector<char32_t> s;
    fold_into(name, s);
    const std::vector<char32_t>& t = tokens_;
    if (suffix_only_) {
        const std::size_t n = t.size() - 1;
        return s.size() >= n && std::equal(t.begin() + 1, t.end(), s.end() - static_cast<std::ptrdiff_t>(n));
    }
    // Greedy with one backtrack point: the last `*` seen takes one more character on mismatch.
    std::size_t i = 0, j = 0, star = std::string::npos, mark = 0;
    while (j < s.size()) {
        if (i < t.size() && t[i] != kRun && (t[i] == kAny || t[i] == s[j])) {
            ++i;
            ++j;
        } else if (i < t.size() && t[i] == kRun) {
            star = i++;
            mark = j;
        } else if (star != std::string::npos) {
            i = star + 1;
            j = ++mark;
        } else {
            return false;
        }
    }
    while (i < t.size() && t[i] == kRun) ++i;
    return i == t.size();
}

FoundList search(const ScanTree& tree, NodeId under, const SearchFilter& filter, std::size_t limit) {
    TopN top(tree, limit);
    const bool timed = filter.modified_after || filter.modified_before;
    walk_below(tree, under, [&](NodeId id, const Node& n) {
        if (n.size < filter.min_size) return;
        if (timed) {
            if (n.modified == platform::kNoTime) return;
            if (filter.modified_after && n.modified < *filter.modified_after) return;
            if (filter.modified_before && n.modified >= *filter.modified_before) return;
        }
        if (!filter.pattern.matches(tree.name(id))) return;
        top.offer(id, n.size);
    });
    return std::move(top).finish();
}

}  // namespace qd::scan
