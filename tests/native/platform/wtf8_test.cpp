/*
 * Tests that WTF-8 conversion turns any UTF-16 unit sequence, unpaired surrogates included, into
 * bytes and back with nothing lost. They also check that the display form swaps each lone
 * surrogate or invalid byte for U+FFFD, and that is_wtf8 refuses malformed byte sequences.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wtf8.h"

namespace qd::platform {
namespace {

// Each case must survive to_wtf8 then from_wtf8 unchanged, and its bytes must pass is_wtf8.
TEST(Wtf8, EveryUnitSequenceRoundTripsExactly) {
    const std::vector<std::u16string> cases = {
        u"",
        u"plain.txt",
        u"caf\u00e9 \u65e5\u672c",
        u"\U0001F600 emoji",                       // a valid pair
        std::u16string{u'a', char16_t(0xD800), u'b'},   // lone high surrogate
        std::u16string{char16_t(0xDC00)},               // lone low surrogate
        std::u16string{char16_t(0xDC00), char16_t(0xD800)},  // halves in the wrong order
        std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},  // high, then a pair
    };
    for (const auto& u : cases) {
        const std::string w = to_wtf8(u);
        EXPECT_TRUE(is_wtf8(w));
        EXPECT_EQ(from_wtf8(w), u);
    }
    // A valid pair becomes the single four-byte UTF-8 sequence of its code point, not two
    // three-byte halves.
    EXPECT_EQ(to_wtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");  // pairs are ordinary UTF-8
    // A lone surrogate gets the three-byte form an ordinary code point in that range would have.
    EXPECT_EQ(to_wtf8(std::u16string{char16_t(0xD800)}), "\xED\xA0\x80");
}

TEST(Wtf8, DisplayShowsOneReplacementPerLoneSurrogate) {
    const std::string name = to_wtf8(std::u16string{u'a', char16_t(0xD800), u'b'});
    EXPECT_EQ(wtf8_for_display(name), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(wtf8_for_display("ok \xFF"), "ok \xEF\xBF\xBD");
    EXPECT_EQ(wtf8_for_display("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

TEST(Wtf8, InvalidBytesAreNotWtf8AndBecomeReplacementUnits) {
    // The cases are a byte that never starts a sequence, two cut-short sequences, a five-byte lead
    // and an overlong two-byte form. The size is streamed because the raw bytes print poorly.
    for (const std::string bad : {"\xFF", "a\xC3", "\xE2\x82", "\xF8\x88\x80\x80\x80", "\xC0\xAF"}) {
        EXPECT_FALSE(is_wtf8(bad)) << bad.size();
    }
    // from_wtf8 does not fail on bad input: the invalid byte becomes one U+FFFD unit and the bytes
    // around it are kept.
    EXPECT_EQ(from_wtf8("a\xFF" "b"), (std::u16string{u'a', char16_t(0xFFFD), u'b'}));
    EXPECT_TRUE(is_wtf8("\xEF\xBF\xBD"));  // U+FFFD itself is valid text
}

}  // namespace
}  // namespace qd::platform
