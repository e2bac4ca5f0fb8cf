// Largest files, type totals and the name search over real scanned folders, and the commands
// that answer them.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "commands/find_commands.h"
#include "platform/utf8.h"
#include "scan/queries.h"
#include "support/item_fixture.h"
#include "support/scan_check.h"
#include "support/temp_tree.h"

namespace qd::scan {
namespace {

using test::TempTree;

// The results become paths relative to the scanned root, kept in result order, so each expectation
// below checks the ranking as well as the set.
std::vector<std::string> rel_paths(const ScanTree& tree, const FoundList& found) {
    std::vector<std::string> out;
    for (NodeId id : found.items) out.push_back(test::rel_path(tree, id));
    return out;
}

using Names = std::vector<std::string>;

// Only the name pattern is set here; the search tests fill in the size and time bounds case by
// case. Every pattern passed to this helper compiles.
SearchFilter filter(std::string_view pattern) { return SearchFilter{*NamePattern::compile(pattern)}; }

TEST(Extensions, LastDotLowerCasedAndNoneForLeadingOnlyDot) {
    struct Case {
        const char* name;
        const char* ext;
    };
    // Only the last dot counts, and the result is lower-cased, non-ASCII letters included. A name
    // whose only dot is the first character, like ".bashrc", has no extension, while
    // ".config.JSON" still gives "json". A trailing dot gives an empty extension.
    for (const Case c : {Case{"a.TXT", "txt"}, Case{"archive.tar.GZ", "gz"}, Case{".bashrc", ""},
                         Case{".config.JSON", "json"}, Case{"Makefile", ""}, Case{"trailing.", ""},
                         Case{"a..b", "b"}, Case{"..", ""}, Case{"x.ÖL", "öl"}, Case{"ФОТО.JPÉG", "jpég"},
                         Case{"Z.ŁÓD", "łód"}, Case{"v.ΣΤ", "στ"}, Case{"bad\xEF\xBF\xBD.Log", "log"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extension_of(c.name), c.ext);
    }
}

TEST(NamePatterns, WildcardsAndCase) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    for (const Case c : {
             Case{"*.log", "a.log", true},       Case{"*.log", "A.LOG", true},
             Case{"*.log", "a.log.gz", false},   Case{"*.log", ".log", true},
             Case{"*.log", "log", false},        Case{"", "anything", true},
             Case{"*", "x", true},               Case{"**", "x", true},
             Case{"a?c", "abc", true},           Case{"a?c", "ac", false},
             Case{"a?c", "abbc", false},         Case{"a?c", "aÄc", true},
             Case{"?", "é", true},               Case{"??", "é", false},
             Case{"*a*b*", "xxaxxbxx", true},    Case{"*a*b", "ab", true},
             Case{"a*b", "aXbXb", true},         Case{"a*b", "aXbX", false},
             Case{"*x", "x", true},              Case{"ab*", "a", false},
             Case{"x", "xx", false},             Case{"x", "X", true},
             Case{"Ä*", "äpfel", true},          Case{"ПРИВЕТ.txt", "привет.TXT", true},
             Case{"[a].txt", "[a].txt", true},   Case{"[a].txt", "a.txt", false},
             Case{"*?.iso", ".iso", false},      Case{"*?.iso", "d.ISO", true},
             Case{"bad?.log", "bad\xEF\xBF\xBD.LOG", true},
             Case{"*.log", "a.lo", false},       Case{"*ab", "aab", true},
             // Nothing but `*` and `?` is special: what other patterns use as syntax is itself.
             Case{"a.c", "abc", false},          Case{"a.c", "a.c", true},
             Case{"(a|b)", "a", false},          Case{"(a|b)", "(A|B)", true},
             Case{"a+", "aa", false},            Case{"^x$", "^X$", true},
             Case{"\\d{2}", "\\d{2}", true},     Case{"\\d{2}", "12", false},
             Case{"[ab]?", "a1", false},         Case{"[ab]?", "[AB]x", true},
             Case{"*.*", "noext", false},        Case{"*.*", "a.b", true},
             // The cases are this program's own, one to one, and no wider.
             Case{"ÿ*", "Ÿx", true},             Case{"σ", "Σ", true},
             Case{"σ", "ς", false},              Case{"*i", "xİ", false},
             Case{"k*", "\u212a", false},        Case{"s", "ſ", false},
             Case{"ǆ", "ǅ", false},              Case{"*.jpég", "X.JPÉG", true},
             // A name may hold a line break; `?` and `*` take it like any character.
             Case{"a?b", "a\nb", true},          Case{"*", "x\ny", true},
             Case{"*x*", "a\nx\n", true},
             // `?` after a `*`, where every character seen can matter at once.
             Case{"*a?c", "xxabc", true},        Case{"*a?c", "xxabcd", false},
             Case{"*a??*z", "aaz", false},       Case{"*a??*z", "xaxyz", true},
             Case{"*?", "", false},              Case{"*??*", "é", false},
             Case{"*??*", "éé", true},           Case{"?*?", "é", false},
             Case{"*É?", "xxéx", true},          Case{"*ÿ?ß", "aŸ\nß", true},
             // Bytes that are not UTF-8 count as what the name shows: one character each run.
             Case{"bad?.log", "bad\xff.log", true}, Case{"*?.log", "\xff\xfe.log", true},
             Case{"*a?b", "a\xff" "b", true},       Case{"*", "\xc3", true},
         }) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        // Every pattern listed here must compile; only the match result differs from case to case.
        auto p = NamePattern::compile(c.pattern);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->matches(c.name), c.match);
    }
}

// Random patterns and names over a few characters that wildcards, case and multi-byte forms
// meet in, against the plain definition: `*` any run, `?` one character, the rest by case.
TEST(NamePatterns, AgreeWithTheDefinitionOnRandomCases) {
    // These small alphabets make collisions frequent: case pairs (a/A, é/É), a line break, and `?`
    // and `*` given twice so wildcards show up often.
    const std::u32string name_chars = U"aAb.\u00e9\u00c9\n";
    const std::u32string pattern_chars = U"aB.\u00e9\u00c9??**";
    // This is the only case folding that the definition needs for these characters. ASCII capitals
    // move up by 32, so 'A' (65) becomes 'a' (97), and É becomes é.
    const auto fold = [](char32_t c) -> char32_t {
        if (c >= 'A' && c <= 'Z') return c + 32;
        return c == U'\u00c9' ? U'\u00e9' : c;
    };
    // Whether pattern[i..] matches name[j..], by the table of all such pairs.
    const auto defined = [&](std::u32string pattern, const std::u32string& name) {
        if (pattern.empty()) pattern = U"*";  // the empty pattern is every name
        std::vector<std::vector<char>> m(pattern.size() + 1, std::vector<char>(name.size() + 1, 0));
        // An exhausted pattern matches only an exhausted name, so this cell is the only base case
        // set to 1.
        m[pattern.size()][name.size()] = 1;
        // j runs down to 0 and includes name.size(), because a trailing `*` must also match at the
        // very end of the name.
        for (std::size_t i = pattern.size(); i-- > 0;)
            for (std::size_t j = name.size() + 1; j-- > 0;) {
                // `*` either matches nothing (move to i + 1) or swallows name[j] and stays. For
                // example, "*a" on "ba" gets m[0][0] from m[0][1], which is m[1][1], and 'a'
                // equals 'a'.
                if (pattern[i] == '*') m[i][j] = m[i + 1][j] || (j < name.size() && m[i][j + 1]);
                else if (j < name.size() && (pattern[i] == '?' || fold(pattern[i]) == fold(name[j])))
                    m[i][j] = m[i + 1][j + 1];
            }
        return m[0][0] != 0;
    };
    // The code under test takes UTF-8, so the UTF-32 texts are encoded, and é reaches it as two
    // bytes.
    const auto utf8 = [](const std::u32string& text) {
        std::string out;
        for (const char32_t c : text) platform::append_utf8(out, c);
        return out;
    };
    // A fixed seed gives the same cases on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    int wrong = 0, matched = 0;
    // Every disagreement is counted, but only the first five are printed, so one fault cannot
    // flood the output.
    const auto check = [&](const std::u32string& pattern, const std::u32string& name) {
        const auto compiled = NamePattern::compile(utf8(pattern));
        ASSERT_TRUE(compiled.has_value());
        const bool want = defined(pattern, name);
        matched += want;
        if (compiled->matches(utf8(name)) != want && wrong++ < 5)
            ADD_FAILURE() << "pattern \"" << utf8(pattern) << "\" name \"" << utf8(name) << "\" should "
                          << (want ? "match" : "not match");
    };
    // Builds a string of n characters drawn from the given alphabet.
    const auto pick = [&](const std::u32string& from, std::size_t n) {
        std::u32string out;
        for (; n > 0; --n) out += from[rng() % from.size()];
        return out;
    };
    // Patterns of 0 to 8 characters against names of 0 to 12, including empty ones on both sides.
    for (int round = 0; round < 4000; ++round) check(pick(pattern_chars, rng() % 9), pick(name_chars, rng() % 13));
    // Patterns of more than 64 characters, whose positions span several words, mostly `?`.
    for (int round = 0; round < 400; ++round) {
        // Patterns of 60 to 139 characters against names up to 39 characters longer. A run of `?`
        // must line up exactly with the name's characters.
        const std::size_t length = 60 + rng() % 80;
        check(pick(U"a?????*", length), pick(U"aaaab\u00e9", length + rng() % 40));
    }
    EXPECT_EQ(wrong, 0);
    // This guards against a generator that almost never matches, which would let a matcher that
    // always says no pass.
    EXPECT_GT(matched, 500);  // both answers are well represented
}

TEST(NamePatterns, TooLongOrNotTextIsRefusedWithASentence) {
    // Exactly the limit is accepted. The message below shows that the limit is 1000.
    EXPECT_TRUE(NamePattern::compile(std::string(kMaxPatternChars, 'a')).has_value());
    // Counted in characters, not bytes.
    std::string wide;
    // This holds kMaxPatternChars characters but twice that many bytes, and it is still accepted.
    for (std::size_t i = 0; i < kMaxPatternChars; ++i) wide += "é";
    EXPECT_TRUE(NamePattern::compile(wide).has_value());
    // One character over the limit is refused, even though it is all wildcards.
    const auto too_long = NamePattern::compile(std::string(kMaxPatternChars + 1, '*'));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), "The search pattern is too long: at most 1000 characters.");
    std::string wide_over = wide + "é";
    // Both one multi-byte character over the limit and far over it give the same sentence.
    for (const std::string& over : {wide_over, std::string(5000, 'a')}) {
        const auto refused = NamePattern::compile(over);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "The search pattern is too long: at most 1000 characters.");
    }
    // A 0xFF byte never occurs in valid UTF-8, so this pattern is refused as text before any
    // length or syntax check.
    const auto not_text = NamePattern::compile("a\xff");
    ASSERT_FALSE(not_text.has_value());
    EXPECT_EQ(not_text.error(), "The search pattern is not valid text.");
}

// The search box's three forms, told apart by how the text is written.
TEST(NameQueries, ReadAWordAPatternOrAnExpression) {
    struct Case {
        const char* text;
        const char* name;
        SearchMode mode;
        bool match;
    };
    // These short aliases keep the table of cases below readable.
    constexpr SearchMode C = SearchMode::Contains, W = SearchMode::Wildcard, R = SearchMode::Regex;
    for (const Case c : {
             // A word: anywhere in the name, case by the patterns' rule, nothing in it special.
             Case{"lib", "libc.so.6", C, true},          Case{"lib", "glibc", C, true},
             Case{"LIB", "x-Lib", C, true},              Case{"ubuntu", "Ubuntu-24.04.iso", C, true},
             Case{"lib", "li", C, false},                Case{"libc", "lib-c", C, false},
             Case{"äpfel", "GRÜNE ÄPFEL", C, true},      Case{"σ", "ς", C, false},
             Case{"a.c", "abc", C, false},               Case{"a.c", "xa.cy", C, true},
             Case{"(a|b)", "x(A|B)", C, true},           Case{"^x$", "a^x$b", C, true},
             Case{"my file", "old my file.txt", C, true}, Case{"/", "a", C, false},
             Case{"/a", "/a", C, true},                  Case{"a/", "a", C, false},
             Case{"aa", "aaa", C, true},                 Case{"bad", "bad\xff", C, true},
             // `*` or `?`: the whole name.
             Case{"lib*", "libc.so", W, true},           Case{"lib*", "glibc", W, false},
             Case{"*.so", "LIBZ.SO", W, true},           Case{"*.so", "libz.so.1", W, false},
             Case{"?", "x", W, true},                    Case{"/a*", "/abc", W, true},
             // Between slashes: RE2, found anywhere, anchors for the whole name, no case.
             Case{"/^lib.*\\.so$/", "libc.so", R, true}, Case{"/^lib.*\\.so$/", "LIBZ.SO", R, true},
             Case{"/^lib.*\\.so$/", "libc.so.6", R, false}, Case{"/^lib.*\\.so$/", "glibc.so", R, false},
             Case{"/lib/", "glibc", R, true},            Case{"/\\d{4}/", "IMG_2024.jpg", R, true},
             Case{"/\\d{4}/", "IMG_202.jpg", R, false},  Case{"/^(img|dsc)_/", "DSC_1.raw", R, true},
             Case{"/(?-i)Lib/", "lib", R, false},        Case{"/(?-i)Lib/", "xLib", R, true},
             Case{"/σ/", "ς", R, true},                  Case{"/^bad.\\.log$/", "bad\xff.log", R, true},
             Case{"/a*/", "b", R, true},                 Case{"/./", "x", R, true},
         }) {
        SCOPED_TRACE(std::string(c.text) + " ~ " + c.name);
        auto q = read_name_query(c.text);
        ASSERT_TRUE(q.has_value()) << q.error();
        EXPECT_EQ(q->mode, c.mode);
        // The compiled matcher must follow the chosen mode; the mode alone is not enough.
        EXPECT_EQ(q->pattern.matches(c.name), c.match);
    }
}

// A word at the limit is accepted, and so is the same word between slashes, so the two slashes do
// not count toward the limit.
TEST(NameQueries, EmptyOrInvalidTextIsRefusedWithASentence) {
    const std::string long_word(kMaxPatternChars, 'a');
    EXPECT_TRUE(read_name_query(long_word).has_value());
    EXPECT_TRUE(read_name_query("/" + long_word + "/").has_value());
    const std::string too_long = "The search pattern is too long: at most 1000 characters.";
    struct Case {
        std::string text;
        std::string message;
    };
    for (const Case& c : {
             // "//" is refused like the empty text, since the expression between the slashes is
             // empty.
             Case{"", "Type a word or a pattern to search for."},
             Case{"//", "Type a word or a pattern to search for."},
             Case{long_word + "a", too_long},
             Case{"/" + long_word + "a/", too_long},
             Case{"a\xff", "The search pattern is not valid text."},
             Case{"/a\xff/", "The search pattern is not valid text."},
             // The character at fault, counted as the user sees the expression.
             Case{"/ab(cd/", "The regular expression is not valid: missing ) for the ( at position 3."},
             Case{"/[(]\\((x/", "The regular expression is not valid: missing ) for the ( at position 6."},
             Case{"/ab)cd/", "The regular expression is not valid: unexpected ) at position 3."},
             Case{"/(a)[)]b)/", "The regular expression is not valid: unexpected ) at position 8."},
             Case{"/é[a-/", "The regular expression is not valid: missing ] for the [ at position 2."},
             Case{"/aé**/", "The regular expression is not valid: bad repetition operator at position 3."},
             Case{"/x{2,1}/", "The regular expression is not valid: invalid repetition size at position 2."},
             Case{"/a{1001}/", "The regular expression is not valid: invalid repetition size at position 2."},
             Case{"/[z-a]/", "The regular expression is not valid: invalid character class range at position 2."},
             Case{"/(?z)/", "The regular expression is not valid: invalid perl operator at position 1."},
             Case{"/ab\\/", "The regular expression is not valid: trailing \\ at position 3."},
             // Accepted by the grammar, but each \pL is a thousand instructions.
             Case{"/" + std::string("(\\pL{1,30})") + "{1,2}(\\pL{1,30})/", "The regular expression is too complex."},
         }) {
        // Only the first 40 characters are traced, so the long cases do not bury the output.
        SCOPED_TRACE(c.text.substr(0, 40));
        const auto q = read_name_query(c.text);
        ASSERT_FALSE(q.has_value());
        // Positions count characters from 1 inside the slashes. In "/é[a-/" the [ is the second
        // character though the third byte, hence position 2. In "/ab(cd/" the ( is third.
        EXPECT_EQ(q.error(), c.message);
    }
}

class Queries : public ::testing::Test {
protected:
    void SetUp() override {
        t.file("big", 100, 5000)
            .file("b", 50, 1000)
            .file("a", 50, 2000)
            .file("sub/c.LOG", 50, 3000)
            .file("sub/d.log", 10, 4000)
            .file("sub/.bashrc", 7, 1000)
            .file("sub/deeper/x.Txt", 20, 6000)
            .file("sub/deeper/y.md", 20, 6000)
            .file("dir.log/inner", 1, 7000)
            .dir("empty");
        tree = test::scan_tree(t.root());
    }
    // at("") is the root. Each test runs on a fresh copy of the fixture, so a test that removes
    // nodes does not affect the others.
    NodeId at(std::string_view rel) const { return *test::find(tree, rel); }

    TempTree t;
    ScanTree tree;
};

TEST_F(Queries, LargestFilesBreakTiesByNameAndCountTheRest) {
    struct Case {
        const char* under;
        std::size_t limit;
        Names expected;
        std::uint64_t more;
    };
    for (const Case& c : {
             // At limit 2, big is first; a, b and c.LOG tie at 50, and the tie goes by name, so a
             // is second. The nine files minus the two listed gives 7 more.
             Case{"", 2, {"big", "a"}, 7},
             Case{"", 5, {"big", "a", "b", "sub/c.LOG", "sub/deeper/x.Txt"}, 4},
             Case{"", 100, {"big", "a", "b", "sub/c.LOG", "sub/deeper/x.Txt", "sub/deeper/y.md",
                            "sub/d.log", "sub/.bashrc", "dir.log/inner"}, 0},
             Case{"sub", 3, {"sub/c.LOG", "sub/deeper/x.Txt", "sub/deeper/y.md"}, 2},
             Case{"empty", 10, {}, 0},
             Case{"big", 10, {}, 0},  // a file has nothing below it
         }) {
        SCOPED_TRACE(std::string(c.under) + " limit " + std::to_string(c.limit));
        // Only files are ranked. Folders like sub and deeper never appear, though sub's 107 bytes
        // would outrank big.
        const FoundList found = largest_files(tree, at(c.under), c.limit);
        EXPECT_EQ(rel_paths(tree, found), c.expected);
        EXPECT_EQ(found.more_count, c.more);
    }
}

TEST(LargestFiles, KeepsTheLargestOfManyWhateverTheOrderTheyCome) {
    // Sizes rising through the walk make every file replace the smallest kept one; equal sizes
    // make every comparison a name comparison.
    TempTree t;
    // 3000 files sized 1..3000, plus 50 files all of size 7.
    t.many_files("rising", 3000, "f", [](std::size_t i) -> std::uint64_t { return i + 1; })
        .many_files("same", 50, "g", [](std::size_t) -> std::uint64_t { return 7; });
    const ScanTree tree = test::scan_tree(t.root());
    const FoundList top = largest_files(tree, 0, 1000);
    ASSERT_EQ(top.items.size(), 1000u);
    // 3050 files in all, minus the 1000 kept, gives 2050.
    EXPECT_EQ(top.more_count, 2050u);
    // The kept files are 3000 down to 2001, one apart, so each one that arrived later and larger
    // has displaced the smallest kept one.
    for (std::size_t i = 0; i < top.items.size(); ++i) EXPECT_EQ(tree.node(top.items[i]).size, 3000 - i);

    const FoundList same = largest_files(tree, *test::find(tree, "same"), 3);
    // With all sizes equal, the order is ascending name, and the other 47 are counted as more.
    EXPECT_EQ(rel_paths(tree, same), (Names{"same/g000000", "same/g000001", "same/g000002"}));
    EXPECT_EQ(same.more_count, 47u);
}

TEST_F(Queries, TypeTotalsByExtensionWithNoExtensionTogether) {
    // Turns each total into a tuple so the whole list compares at once, order included.
    auto totals = [&](std::string_view under) {
        std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> out;
        for (const TypeTotal& x : type_totals(tree, at(under))) out.emplace_back(x.ext, x.size, x.files);
        return out;
    };
    using T = std::tuple<std::string, std::uint64_t, std::uint64_t>;
    // "big", "a", "b", ".bashrc" and "inner" have none; the folder "dir.log" is not a file;
    // "md" and "txt" tie on bytes and go by name.
    EXPECT_EQ(totals(""), (std::vector<T>{{"", 208, 5}, {"log", 60, 2}, {"md", 20, 1}, {"txt", 20, 1}}));
    // Groups are ordered by bytes. At the root the no-extension group is 100+50+50+7+1 = 208 and
    // comes first, but within sub it is only .bashrc's 7 and comes last. x.Txt and c.LOG fall into
    // the lower-case groups "txt" and "log".
    EXPECT_EQ(totals("sub"), (std::vector<T>{{"log", 60, 2}, {"md", 20, 1}, {"txt", 20, 1}, {"", 7, 1}}));
    // An empty folder and a file both give no groups at all.
    EXPECT_TRUE(totals("empty").empty());
    EXPECT_TRUE(totals("big").empty());
}

TEST_F(Queries, SearchFiltersFilesAndFoldersAndSortsBySize) {
    struct Case {
        const char* pattern;
        std::uint64_t min_size;
        std::optional<std::int64_t> after, before;
        std::size_t limit;
        Names expected;
        std::uint64_t more;
    };
    for (const Case& c : {
             // Folders match too: dir.log, whose size is its single 1-byte file, ranks last.
             // min_size is inclusive: 10 keeps d.log, and 11 drops it.
             Case{"*.log", 0, {}, {}, 100, {"sub/c.LOG", "sub/d.log", "dir.log"}, 0},
             Case{"*.log", 0, {}, {}, 1, {"sub/c.LOG"}, 2},
             Case{"*.log", 10, {}, {}, 100, {"sub/c.LOG", "sub/d.log"}, 0},
             Case{"*.log", 11, {}, {}, 100, {"sub/c.LOG"}, 0},
             Case{"s*", 0, {}, {}, 100, {"sub"}, 0},
             // After is inclusive, before exclusive; a folder has its newest file's time, the empty
             // one none.
             Case{"*", 0, 6000, {}, 100, {"sub", "sub/deeper", "sub/deeper/x.Txt", "sub/deeper/y.md", "dir.log", "dir.log/inner"}, 0},
             Case{"?", 0, {}, 2000, 100, {"b"}, 0},
             Case{"?", 0, 1001, 3000, 100, {"a"}, 0},
             Case{"*", 0, {}, {}, 100,
                  {"sub", "big", "a", "b", "sub/c.LOG", "sub/deeper", "sub/deeper/x.Txt", "sub/deeper/y.md",
                   "sub/d.log", "sub/.bashrc", "dir.log", "dir.log/inner", "empty"}, 0},
             Case{"nothing", 0, {}, {}, 100, {}, 0},
         }) {
        SCOPED_TRACE(std::string(c.pattern) + " min " + std::to_string(c.min_size));
        SearchFilter f = filter(c.pattern);
        f.min_size = c.min_size;
        f.modified_after = c.after;
        f.modified_before = c.before;
        // Results are ranked by size with ties by name; for example, dir.log and inner both have 1
        // byte and sort by name.
        const FoundList found = search(tree, 0, f, c.limit);
        EXPECT_EQ(rel_paths(tree, found), c.expected);
        EXPECT_EQ(found.more_count, c.more);
    }
    // Only below the node: the folder itself is not one of its results.
    EXPECT_EQ(rel_paths(tree, search(tree, at("sub"), filter("sub*"), 10)), Names{});
}

TEST_F(Queries, ARemovedSubtreeNeverAppears) {
    // Removing sub takes every file and folder below it out of all three queries, not only out of
    // its parent's children.
    tree.remove_subtree(at("sub"));
    EXPECT_EQ(rel_paths(tree, largest_files(tree, 0, 100)), (Names{"big", "a", "b", "dir.log/inner"}));
    const std::vector<TypeTotal> totals = type_totals(tree, 0);
    ASSERT_EQ(totals.size(), 1u);
    // All four files that remain have no extension, and dir.log is a folder, so no "log" group is
    // left.
    EXPECT_EQ(totals[0].ext, "");
    EXPECT_EQ(totals[0].files, 4u);
    EXPECT_EQ(rel_paths(tree, search(tree, 0, filter("*.log"), 100)), Names{"dir.log"});
}

#ifndef _WIN32  // names as raw bytes are POSIX names
TEST(QueriesOnRawNames, AreFoundByTheirShownForm) {
    TempTree t;
    // 0xFF makes the name invalid UTF-8, which POSIX file systems accept.
    t.file("bad\xff.LOG", 9).file("fine.log", 3);
    const ScanTree tree = test::scan_tree(t.root());
    const std::vector<TypeTotal> totals = type_totals(tree, 0);
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].ext, "log");
    // The raw name still yields "log", so both files fall into one group.
    EXPECT_EQ(totals[0].files, 2u);
    const FoundList found = search(tree, 0, filter("bad?.log"), 10);
    ASSERT_EQ(found.items.size(), 1u);
    // The shown form is used for matching, while path_of gives back the exact on-disk bytes, which
    // is what file operations need.
    EXPECT_EQ(*tree.path_of(found.items[0]), t.path("bad\xff.LOG"));  // the on-disk bytes
    // At 9 bytes against 3, the raw-named file is also the largest.
    EXPECT_EQ(largest_files(tree, 0, 10).items.front(), found.items[0]);
}
#endif

}  // namespace
}  // namespace qd::scan

// ---- The commands --------------------------------------------------------------------------

namespace qd::test {
namespace {

using json = nlohmann::json;

// Each test gets a table with the find commands registered on top of the fixture's own setup.
class FindCommands : public ItemFixture {
protected:
    void SetUp() override {
        ItemFixture::SetUp();
        commands::register_find_commands(table);
    }
    // The extra fields are appended as raw JSON text after what item_args builds from the first
    // two values.
    host::Reply largest(std::uint64_t g, std::uint32_t id, std::uint64_t limit) {
        return call(table, "largest_files", item_args(g, id, ",\"limit\":" + std::to_string(limit)));
    }
    host::Reply types(std::uint64_t g, std::uint32_t id) { return call(table, "type_totals", item_args(g, id)); }
    // The pattern goes through json::dump, so quotes and backslashes in it arrive escaped. The
    // zero defaults still find items in the tests below, so they do not narrow the search.
    host::Reply find(std::uint64_t g, std::uint32_t id, const std::string& pattern, std::uint64_t limit = 100,
                     std::uint64_t min_size = 0, std::uint64_t after = 0, std::uint64_t before = 0) {
        return call(table, "search",
                    item_args(g, id,
                              ",\"pattern\":" + json(pattern).dump() + ",\"minSize\":" + std::to_string(min_size) +
                                  ",\"modifiedAfter\":" + std::to_string(after) +
                                  ",\"modifiedBefore\":" + std::to_string(before) +
                                  ",\"limit\":" + std::to_string(limit)));
    }
    // Sends the same search, but with an "in" folder given as text, relative or absolute.
    host::Reply find_in(std::uint64_t g, std::uint32_t id, const std::string& pattern, const std::string& in) {
        return call(table, "search",
                    item_args(g, id,
                              ",\"pattern\":" + json(pattern).dump() +
                                  R"(,"minSize":0,"modifiedAfter":0,"modifiedBefore":0,"limit":100,"in":)" +
                                  json(in).dump()));
    }
    // A failed reply is recorded as a test failure and yields no names, so parse is never called
    // on an error.
    static std::vector<std::string> names(const host::Reply& r) {
        std::vector<std::string> out;
        if (!r) {
            ADD_FAILURE() << r.error();
            return out;
        }
        const json parsed = json::parse(*r);
        for (const json& item : parsed["items"]) out.push_back(item["name"]);
        return out;
    }
};

// Every command answers an unknown id, another generation or a query before any scan with this
// same error.
const host::Reply kStale = std::unexpected(std::string("STALE"));

TEST_F(FindCommands, AnswersNameItemsWithTheirPathsInAFixedShape) {
    tree.file("d/x.log", 5, 1000).file("y", 9, 2000);
    scan(4);
    const std::uint32_t d = id_of("d"), x = id_of("d/x.log"), y = id_of("y");
    // Paths are dumped as JSON strings so they compare exactly within the expected reply text.
    const std::string root = json(tree.root()).dump();
    const std::string dpath = json(tree.path("d")).dump(), xpath = json(tree.path("d/x.log")).dump(),
                      ypath = json(tree.path("y")).dump();
    // Space on disk depends on the file system: taken from the answers, checked for its place.
    const auto allocated = [](const host::Reply& r, bool item) {
        if (!r) return std::string("?");
        const json j = json::parse(*r);
        return std::to_string((item ? j["items"][0] : j)["allocated"].get<std::uint64_t>());
    };
    // At limit 1, y at 9 bytes outranks x.log at 5, so moreCount is 1. The search runs inside d,
    // and its head describes d.
    const host::Reply top = largest(4, 0, 1), by_type = types(4, 0), found = find(4, d, "X.*");
    EXPECT_EQ(top, host::Reply(R"({"generation":4,"id":0,"size":14,"files":2,"allocated":)" + allocated(top, false) +
                               R"(,"items":[{"id":)" + std::to_string(y) +
                               R"(,"parentId":0,"name":"y","isDir":false,"size":9,"files":1,"dirs":0,"modified":2000,"error":false,"hasChildren":false,"allocated":)" +
                               allocated(top, true) + R"(,"countedElsewhere":false,"path":)" + ypath +
                               R"(,"folder":)" + root + R"(}],"moreCount":1})"));
    // Types share the same root head; the no-extension group, with 9 bytes, comes before "log".
    EXPECT_EQ(by_type,
              host::Reply(R"({"generation":4,"id":0,"size":14,"files":2,"allocated":)" + allocated(top, false) +
                          R"(,"types":[{"ext":"","size":9,"files":1,"group":0},{"ext":"log","size":5,"files":1,"group":5}]})"));
    EXPECT_EQ(found,
              host::Reply(R"({"generation":4,"id":)" + std::to_string(d) + R"(,"size":5,"files":1,"allocated":)" +
                          allocated(found, false) + R"(,"items":[{"id":)" + std::to_string(x) + R"(,"parentId":)" +
                          std::to_string(d) +
                          R"(,"name":"x.log","isDir":false,"size":5,"files":1,"dirs":0,"modified":1000,"error":false,"hasChildren":false,"allocated":)" +
                          allocated(found, true) + R"(,"countedElsewhere":false,"path":)" + xpath + R"(,"folder":)" +
                          dpath + R"(}],"moreCount":0,"mode":"wildcard"})"));
}

TEST_F(FindCommands, BadArgumentsGetASentenceAndStaleAsEverywhere) {
    tree.file("a", 1);
    const std::string limit_text(commands::kLimitMessage);
    // Before any scan.
    EXPECT_EQ(largest(1, 0, 10), kStale);
    EXPECT_EQ(types(1, 0), kStale);
    EXPECT_EQ(find(1, 0, "*"), kStale);
    scan(1);
    struct Case {
        const char* what;
        host::Reply got;
        host::Reply want;
    };
    for (const Case& c : {
             // Limits run from 1 to 10000 for both commands. A time of 2^63 does not fit in a
             // signed 64-bit time, so it is refused.
             Case{"limit 0", largest(1, 0, 0), std::unexpected(limit_text)},
             Case{"limit over", largest(1, 0, 10001), std::unexpected(limit_text)},
             Case{"search limit 0", find(1, 0, "*", 0), std::unexpected(limit_text)},
             Case{"search limit over", find(1, 0, "*", 10001), std::unexpected(limit_text)},
             Case{"long pattern", find(1, 0, std::string(1001, 'a')),
                  std::unexpected(std::string("The search pattern is too long: at most 1000 characters."))},
             Case{"time", find(1, 0, "*", 10, 0, std::uint64_t{1} << 63),
                  std::unexpected(std::string("A time bound of the search is out of range."))},
             Case{"unknown id", largest(1, 99, 10), kStale},
             Case{"other generation", types(2, 0), kStale},
             Case{"search unknown id", find(1, 99, "*"), kStale},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.want);
    }
    // The top of the range, 10000, is accepted.
    EXPECT_EQ(names(largest(1, 0, 10000)), std::vector<std::string>{"a"});
}

TEST_F(FindCommands, SearchSaysHowItReadTheTextAndLooksInTheFolderAsked) {
    tree.file("usr/lib/libc.so", 40).file("usr/lib/libc.so.6", 30).file("usr/share/glib/x", 20).file("home/Lib.txt", 10);
    scan(1);
    const std::uint32_t usr = id_of("usr"), share = id_of("usr/share");
    struct Case {
        const char* what;
        host::Reply got;
        std::vector<std::string> names;
        const char* mode;
    };
    for (const Case& c : {
             // A word matches anywhere and without regard to case, so the folder lib (70 bytes),
             // glib and Lib.txt are all found, ranked by size.
             Case{"a word", find(1, 0, "lib"), {"lib", "libc.so", "libc.so.6", "glib", "Lib.txt"}, "contains"},
             Case{"a pattern", find(1, 0, "lib*"), {"lib", "libc.so", "libc.so.6", "Lib.txt"}, "wildcard"},
             Case{"an expression", find(1, 0, "/^lib.*\\.so$/"), {"libc.so"}, "regex"},
             Case{"nothing found", find(1, 0, "nothing"), {}, "contains"},
             Case{"in, relative", find_in(1, usr, "lib", "share"), {"glib"}, "contains"},
             Case{"in, its case aside", find_in(1, 0, "lib", "USR/Lib/"), {"libc.so", "libc.so.6"}, "contains"},
             Case{"in, dots", find_in(1, share, "lib", "../lib/./"), {"libc.so", "libc.so.6"}, "contains"},
             Case{"in, full path", find_in(1, share, "*", tree.path("home")), {"Lib.txt"}, "wildcard"},
             Case{"in, the root", find_in(1, share, "lib.txt", tree.root() + "/"), {"Lib.txt"}, "contains"},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names(c.got), c.names);
        // The mode is only checked on a successful reply; names() has already reported a failure.
        if (c.got) {
            EXPECT_EQ(json::parse(*c.got)["mode"], c.mode);
        }
    }
    // The answer's head is the folder searched, for the shares of its items.
    const host::Reply in_lib = find_in(1, 0, "*", "usr/lib");
    ASSERT_TRUE(in_lib.has_value()) << in_lib.error();
    // 70 is libc.so's 40 plus libc.so.6's 30.
    EXPECT_EQ(json::parse(*in_lib)["id"], id_of("usr/lib"));
    EXPECT_EQ(json::parse(*in_lib)["size"], 70);

    // This path begins with the root's text but lies outside it, so a plain prefix test would
    // wrongly accept it.
    const std::string outside = tree.root() + "x/usr";
    for (const auto& [got, want] : std::vector<std::pair<host::Reply, std::string>>{
             {find(1, 0, ""), "Type a word or a pattern to search for."},
             {find(1, 0, "/a(/"), "The regular expression is not valid: missing ) for the ( at position 2."},
             {find_in(1, 0, "lib", "usr/none"), "The folder \"usr/none\" is not in this scan."},
             {find_in(1, 0, "lib", ".."), "The folder \"..\" is not in this scan."},
             {find_in(1, 0, "lib", outside), "The folder \"" + outside + "\" is not in this scan."},
             {find_in(1, 0, "lib", "/elsewhere"), "The folder \"/elsewhere\" is not in this scan."},
             {find_in(1, 0, "lib", "home/Lib.txt"), "\"home/Lib.txt\" is a file, not a folder."},
         }) {
        EXPECT_EQ(got, host::Reply(std::unexpected(want)));
    }
}

TEST_F(FindCommands, ADeletedFolderLeavesEveryListAndItsIdsGoStale) {
    tree.file("keep/k.log", 4).file("gone/g.log", 8).file("gone/deep/h.log", 2);
    scan(1);
    const std::uint32_t gone = id_of("gone");
    // Ranked by size: 8, then 4, then 2.
    EXPECT_EQ(names(find(1, 0, "*.log")), (std::vector<std::string>{"g.log", "k.log", "h.log"}));
    const host::Reply deleted = call(table, "delete_node", item_args(1, gone, ",\"permanent\":true"));
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ(names(find(1, 0, "*.log")), std::vector<std::string>{"k.log"});
    EXPECT_EQ(names(largest(1, 0, 10)), std::vector<std::string>{"k.log"});
    EXPECT_EQ(json::parse(*types(1, 0))["types"], json::parse(R"([{"ext":"log","size":4,"files":1,"group":5}])"));
    const std::uint32_t keep = id_of("keep"), k = id_of("keep/k.log");
    // Ancestors run from the root downward, and the root itself has none.
    EXPECT_EQ(call(table, "ancestors", item_args(1, k)), host::Reply("[0," + std::to_string(keep) + "]"));
    EXPECT_EQ(call(table, "ancestors", item_args(1, 0)), host::Reply("[]"));
    // Every id from the deleted subtree answers stale from then on.
    EXPECT_EQ(call(table, "ancestors", item_args(1, gone)), kStale);
    EXPECT_EQ(largest(1, gone, 10), kStale);
    EXPECT_EQ(find(1, gone, "*"), kStale);
}

#ifndef _WIN32  // names as raw bytes are POSIX names
TEST_F(FindCommands, NamesThatAreNotUtf8CrossAsValidJson) {
    tree.file("bad\xff.log", 3);
    scan(1);
    // The invalid byte is replaced in both the shown name and the path, so the reply is valid
    // UTF-8 that the JSON parser accepts. "*.LOG" still finds it without regard to case.
    const host::Reply r = find(1, 0, "*.LOG");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(platform::is_valid_utf8(*r));
    const json item = json::parse(*r)["items"].at(0);
    EXPECT_EQ(item["name"], "bad\xEF\xBF\xBD.log");
    EXPECT_EQ(item["path"], tree.root() + "/bad\xEF\xBF\xBD.log");
}
#endif

}  // namespace
}  // namespace qd::test
