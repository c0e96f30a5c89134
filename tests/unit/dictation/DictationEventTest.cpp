/*
 * Fixes the JSON that a dictation event is written as and the numbers it may carry. A factory for
 * each type of event builds it, and json() turns it into one line with sorted keys. Level and
 * progress are already rounded in the built event, so those tests read the fields directly; only
 * the level is also limited to the range 0 to 1. The remaining tests cover what JSON can't hold as
 * it is: numbers that aren't finite and text that isn't UTF-8.
 */
#include "core/dictation/DictationEvent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace halcyra {
namespace {

using Phase = DictationPhase;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Absent and empty are different: "finalWithoutNote" still writes its empty text, while the unset
// detail has no key at all. The expected \n inside a raw string is the two-character JSON escape,
// so a line break in the text doesn't break the line.
TEST(DictationEvent, WritesSortedKeysOnOneLineAndLeavesAbsentFieldsOut) {
    struct Case {
        const char* name;
        DictationEvent event;
        std::string json;
    } cases[] = {
        {"firstState", DictationEvent::stateEvent(Phase::preparing, "s-1"),
         R"({"session":"s-1","state":"preparing","type":"state"})"},
        {"stateWithDetailAndProgress",
         DictationEvent::stateEvent(Phase::preparing, "s-1", "Installing the model…", 0.4567),
         R"({"detail":"Installing the model…","progress":0.46,"session":"s-1",)"
         R"("state":"preparing","type":"state"})"},
        {"partial", DictationEvent::partialEvent("say \"hi\"\n", "s-1"),
         R"({"session":"s-1","text":"say \"hi\"\n","type":"partial"})"},
        {"finalWithoutNote", DictationEvent::finalEvent("", "s-1"),
         R"({"session":"s-1","text":"","type":"final"})"},
        {"finalWithNote", DictationEvent::finalEvent("hello", "s-1", "a/b"),
         R"({"detail":"a/b","session":"s-1","text":"hello","type":"final"})"},
        {"level", DictationEvent::levelEvent(0.5, "s-1"),
         R"({"level":0.5,"session":"s-1","type":"level"})"},
        // Whole numbers are written without a fraction, as the page's peers expect.
        {"fullLevel", DictationEvent::levelEvent(1, "s-1"),
         R"({"level":1,"session":"s-1","type":"level"})"},
        {"silentLevel", DictationEvent::levelEvent(0.004, "s-1"),
         R"({"level":0,"session":"s-1","type":"level"})"},
        {"errorWithPane", DictationEvent::errorEvent(DictationFailure::speechDenied(), "s-1"),
         R"({"code":"speech-denied","message":")" + DictationFailure::speechDenied().message +
             R"(","session":"s-1","settings":"speech","type":"error"})"},
        {"errorWithoutPane",
         DictationEvent::errorEvent(DictationFailure::engineFailed("it broke at c:/x/y."), "s-1"),
         R"({"code":"engine-failed","message":"Dictation stopped: it broke at c:/x/y.",)"
         R"("session":"s-1","type":"error"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.event.json(), c.json);
    }
}

// Halves go up, not to the even neighbour: 0.125 lies exactly between 0.12 and 0.13 and becomes
// 0.13. Values outside the range end at its nearer limit, infinities included, so 1.7 gives 1 and
// negative infinity gives 0.
TEST(DictationEvent, LevelIsLimitedToZeroToOneAndRoundedToHundredths) {
    struct Case {
        const char* name;
        double value;
        double level;
    } cases[] = {
        {"negative", -0.2, 0},
        {"zero", 0, 0},
        {"belowHalfAHundredth", 0.004, 0},
        {"halfAHundredthRoundsUp", 0.005, 0.01},
        {"thirds", 0.333, 0.33},
        {"exactHalf", 0.125, 0.13},
        {"one", 1, 1},
        {"aboveOne", 1.7, 1},
        {"far", 5, 1},
        {"infinite", kInfinity, 1},
        {"negativeInfinite", -kInfinity, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = DictationEvent::levelEvent(c.value, "s");
        // Stops this test before the dereference below if the factory left the level unset.
        ASSERT_TRUE(event.level.has_value());
        EXPECT_DOUBLE_EQ(*event.level, c.level);
    }
}

TEST(DictationEvent, ProgressIsRoundedToHundredthsButNotLimited) {
    struct Case {
        const char* name;
        double value;
        double progress;
    } cases[] = {
        {"fraction", 0.4567, 0.46},          {"aboveOne", 1.234, 1.23}, {"halfUp", 0.125, 0.13},
        {"halfAwayFromZero", -0.125, -0.13}, {"far", 2.5, 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = DictationEvent::stateEvent(Phase::preparing, "s", std::nullopt, c.value);
        ASSERT_TRUE(event.progress.has_value());
        EXPECT_DOUBLE_EQ(*event.progress, c.progress);
    }
}

// JSON cannot hold these numbers; the page gets an empty object rather than null.
TEST(DictationEvent, AnEventWithANumberJsonCannotHoldIsWrittenAsAnEmptyObject) {
    // Limiting turns an infinite level into 0 or 1 but leaves NaN as it is, so NaN is the level
    // that reaches this rule. Progress isn't limited, so infinity reaches it as well.
    EXPECT_EQ(DictationEvent::levelEvent(kNaN, "s").json(), "{}");
    EXPECT_EQ(DictationEvent::stateEvent(Phase::preparing, "s", std::nullopt, kNaN).json(), "{}");
    EXPECT_EQ(DictationEvent::stateEvent(Phase::preparing, "s", std::nullopt, kInfinity).json(),
              "{}");
}

// Engine details come from libraries and file names; a stray byte must not cost the
// page the error event.
TEST(DictationEvent, TextThatIsNotUtf8IsRepairedNotDropped) {
    // The byte FF can't occur anywhere in UTF-8, so the message can't be written to JSON
    // unchanged.
    const auto event =
        DictationEvent::errorEvent(DictationFailure::engineFailed("bad \xFF byte."), "s");
    // The three bytes are U+FFFD, the replacement character, which takes the place of the bad byte
    // while the text around it stays. They sit in an ordinary literal because a raw string would
    // keep the escapes as plain text.
    EXPECT_EQ(event.json(), R"({"code":"engine-failed","message":"Dictation stopped: bad )"
                            "\xEF\xBF\xBD"
                            R"( byte.","session":"s","type":"error"})");
}

}  // namespace
}  // namespace halcyra
