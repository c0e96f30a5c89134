#include "core/base/Graphemes.h"

#include <gtest/gtest.h>

#include <string>

namespace halcyra {
namespace {

// A family of four: four people joined by three zero-width joiners (25 bytes).
const std::string family =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0"
    "\x9F\x91\xA6";
const std::string eAcute = "e\xCC\x81";                       // "e" and a combining acute accent
const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two regional indicators
const std::string hangul = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";  // L V T jamo

TEST(Graphemes, CountsUserPerceivedCharactersNotBytesOrCodePoints) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t characters;
    } cases[] = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"crlfIsOne", "a\r\nb", 3},
        {"twoByteLetters", "\xC3\xA9t\xC3\xA9", 3},
        {"combiningMark", eAcute + eAcute, 2},
        {"manyCombiningMarksStayOne", "a\xCC\x81\xCC\x82\xCC\x83\xCC\x84", 1},
        {"emojiFamily", family + "x" + family, 3},
        {"flag", flag + flag, 2},
        {"hangulJamo", hangul, 1},
        {"illFormedBytesCountOneEach", "a\xFF\xFE", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(graphemeCount(c.text), c.characters);
        EXPECT_TRUE(hasAtMostGraphemes(c.text, c.characters));
        if (c.characters > 0) {
            EXPECT_FALSE(hasAtMostGraphemes(c.text, c.characters - 1));
        }
        EXPECT_EQ(graphemePrefix(c.text, c.characters), c.text);
    }
}

TEST(Graphemes, PrefixNeverSplitsACharacterAtTheCut) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
        std::string prefix;
    } cases[] = {
        {"familyAtTheBoundary", "ab" + family + "cd", 3, "ab" + family},
        {"familyJustPastTheBoundary", "ab" + family + "cd", 2, "ab"},
        {"combiningMarkAtTheBoundary", "ab" + eAcute + "cd", 3, "ab" + eAcute},
        {"combiningMarkJustPastTheBoundary", "ab" + eAcute + "cd", 2, "ab"},
        {"flagPairs", flag + flag + flag, 2, flag + flag},
        {"zero", "abc", 0, ""},
        {"moreThanThereIs", "ab" + eAcute, 10, "ab" + eAcute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(graphemePrefix(c.text, c.count), c.prefix);
    }
}

TEST(Graphemes, LimitsCountCharactersEvenWhenBytesAreFarMore) {
    std::string families;
    for (int i = 0; i < 200; ++i) families += family;
    EXPECT_TRUE(hasAtMostGraphemes(families, 200));
    EXPECT_FALSE(hasAtMostGraphemes(families + "x", 200));
    EXPECT_EQ(graphemePrefix(families + family + "tail", 200), families);
}

// One character can be any length; a label's text is bounded by characters, by
// bytes and by the code points of each character.
TEST(Graphemes, DisplayCutBoundsCharactersBytesAndEachCharactersCodePoints) {
    const std::string acute = "\xCC\x81";  // a combining acute accent, 2 bytes
    std::string marks;
    for (int i = 0; i < 100'000; ++i) marks += acute;
    std::string thirtyOneMarks;
    for (int i = 0; i < 31; ++i) thirtyOneMarks += acute;
    std::string families;
    for (int i = 0; i < 10; ++i) families += family;
    const std::string man = "\xF0\x9F\x91\xA8";
    const std::string woman = "\xF0\x9F\x91\xA9";
    const std::string girl = "\xF0\x9F\x91\xA7";
    const std::string joiner = "\xE2\x80\x8D";
    std::string thirtyMarks;
    for (int i = 0; i < 30; ++i) thirtyMarks += acute;
    struct Case {
        const char* name;
        std::string text;
        std::size_t characters;
        std::size_t bytes;
        std::string shown;
    } cases[] = {
        {"shortTextWhole", "ab" + eAcute, 10, 100, "ab" + eAcute},
        {"empty", "", 10, 100, ""},
        {"characterLimit", "ab" + eAcute + "cd", 3, 100, "ab" + eAcute},
        // A character with a hundred thousand marks keeps its first 32 code points.
        {"hugeCharacterCut", "a" + marks + "b", 10, 1000, "a" + thirtyOneMarks + "b"},
        {"hugeCharacterCountsOnce", "a" + marks + "bcd", 2, 1000, "a" + thirtyOneMarks + "b"},
        // Joined emoji are well under the limit and stay whole.
        {"familiesWhole", families, 10, 1000, families},
        // A character that would cross the byte limit is left out whole.
        {"byteLimitAtACharacter", families, 10, 2 * family.size() + 5, family + family},
        {"byteLimitExactly", "abc", 10, 3, "abc"},
        {"byteLimitBeforeAMark", "ab" + eAcute, 10, 3, "ab"},
        {"zeroCharacters", "abc", 0, 100, ""},
        {"zeroBytes", "abc", 10, 0, ""},
        // Ill-formed bytes are a character each and are never split further.
        {"illFormedKept", "a\xFF\xFE", 10, 100, "a\xFF\xFE"},
        // Cut after its 32nd code point, a man with 30 marks and a joiner, joined to a
        // woman, ends in the joiner, which would join the girl after it: she is left
        // out too, so that the text shown is final.
        {"joinerLeftByTheCut", man + thirtyMarks + joiner + woman + girl + "x", 10, 1000,
         man + thirtyMarks + joiner + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = cutForDisplay(c.text, c.characters, c.bytes);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(cutForDisplay(shown, c.characters, c.bytes), shown);
    }
}

}  // namespace
}  // namespace halcyra
