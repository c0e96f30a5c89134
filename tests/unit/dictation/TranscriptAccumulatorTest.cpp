/*
 * Feeds results to a TranscriptAccumulator one after another and compares the text it reports. A
 * final result is kept, while a partial one stands at the end until the next result takes its
 * place. Further cases pin how pieces are joined, how text is tidied and what makes two
 * accumulators equal.
 */
#include "core/dictation/TranscriptAccumulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halcyra {
namespace {

struct Result {
    std::string text;
    bool isFinal;
};

// Starts from a fresh accumulator on each call, so no table row can affect the next.
std::string textAfter(const std::vector<Result>& results) {
    TranscriptAccumulator transcript;
    for (const auto& result : results) transcript.apply(result.text, result.isFinal);
    return transcript.text();
}

TEST(TranscriptAccumulator, StartsEmpty) {
    EXPECT_EQ(TranscriptAccumulator().text(), "");
}

TEST(TranscriptAccumulator, TheNewestPartialStandsAfterTheFinalResults) {
    TranscriptAccumulator transcript;
    transcript.apply("hello", false);
    EXPECT_EQ(transcript.text(), "hello");
    transcript.apply("hello there", false);
    EXPECT_EQ(transcript.text(), "hello there");
    transcript.apply("Hello there.", true);
    EXPECT_EQ(transcript.text(), "Hello there.");
    transcript.apply("how are", false);
    EXPECT_EQ(transcript.text(), "Hello there. how are");
    // The final form of a partial result replaces it; none of the partial remains.
    transcript.apply("How are you?", true);
    EXPECT_EQ(transcript.text(), "Hello there. How are you?");
}

TEST(TranscriptAccumulator, JoinsResultsWithOneSpaceUnlessWhitespaceAlreadyMeetsThere) {
    struct Case {
        const char* name;
        std::vector<Result> results;
        std::string text;
    } cases[] = {
        {"twoWords", {{"one", true}, {"two", true}}, "one two"},
        {"spaceAtTheEnd", {{"one ", true}, {"two", true}}, "one two"},
        {"spaceAtTheStart", {{"one", true}, {" two", true}}, "one two"},
        {"punctuationIsNotWhitespace", {{"one", true}, {"-two", true}}, "one -two"},
        {"partialAfterFinal", {{"one", true}, {"two", false}}, "one two"},
        {"lineBreakCountsAsWhitespace", {{"one\n", true}, {"two", true}}, "one\ntwo"},
        {"lineBreakBeforeTheNext", {{"one", true}, {"\ntwo", true}}, "one\ntwo"},
        {"noBreakSpaceCountsAsWhitespace", {{"one\u00A0", true}, {"two", true}}, "one\u00A0two"},
        {"accentedLastLetter", {{"caf\u00E9", true}, {"ol\u00E9", true}}, "caf\u00E9 ol\u00E9"},
        {"combiningAccentOnALetter", {{"cafe\u0301", true}, {"two", true}}, "cafe\u0301 two"},
        // A space carrying an accent is one character, and it is whitespace.
        {"combiningAccentOnASpace", {{"one \u0301", true}, {"two", true}}, "one \u0301two"},
        {"emptyResult", {{"one", true}, {"", true}, {"two", true}}, "one two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textAfter(c.results), c.text);
    }
}

TEST(TranscriptAccumulator, TidiesSpacesAndTabsAndTrimsBothEnds) {
    struct Case {
        const char* name;
        std::string result;
        std::string text;
    } cases[] = {
        {"runsOfSpacesAndTabs", "  a \t b   c  ", "a b c"},
        {"onlySpaces", "     ", ""},
        {"lineBreakInside", "a\nb", "a\nb"},
        {"lineBreaksAtTheEnds", "\r\n a b \n", "a b"},
        {"spaceNextToALineBreakStays", "a \n b", "a \n b"},
        {"unicodeSpacesAtTheEnds", "\u3000a\u00A0", "a"},
        {"unicodeSpaceInsideStays", "a\u3000b", "a\u3000b"},
        {"paragraphSeparatorAtTheEnd", "a\u2029", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row runs as a partial and as a final result, because both must be tidied alike;
        // otherwise the text would shift when a partial became final.
        EXPECT_EQ(textAfter({{c.result, false}}), c.text);
        EXPECT_EQ(textAfter({{c.result, true}}), c.text);
    }
}

TEST(TranscriptAccumulator, EqualWhenBothKeptAndPartialTextsAreEqual) {
    TranscriptAccumulator a;
    TranscriptAccumulator b;
    EXPECT_EQ(a, b);
    a.apply("hello", true);
    b.apply("hello", true);
    EXPECT_EQ(a, b);

    // If "there" came next as a final result, a would read "hello there", while this one would
    // lose its partial and read "there".
    TranscriptAccumulator partial;
    partial.apply("hello", false);
    // The same text, but not yet final: they differ in what the next result does.
    EXPECT_EQ(partial.text(), a.text());
    EXPECT_NE(partial, a);

    // Both have kept "hello"; the pending partial in b is enough to make them differ.
    b.apply("there", false);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace halcyra
