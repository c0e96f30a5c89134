/*
 * Tests which step comes before dictation may start: request a permission, report that one is
 * blocked, or go ahead. The expected decision is kept as a table, and nextStep is compared with it
 * for every combination of the listed privacy states and the engine's need for speech recognition.
 * Further tests tie that need to real engine kinds and cover a state value that is none of the
 * known ones.
 */
#include "core/dictation/DictationPermissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/dictation/DictationEngineKind.h"

namespace halcyra {
namespace {

// The decision as a table read top to bottom, "any" written as none; every
// combination of the three inputs is checked against the first row that matches it.
struct Row {
    std::optional<PrivacyState> microphone;
    std::optional<bool> needsSpeechRecognition;
    std::optional<PrivacyState> speechRecognition;
    PermissionStep step;
};

// The microphone is settled first. While it isn't authorized the other two columns are empty, so
// an undecided microphone leads to its own request even if speech recognition is already denied.
const std::vector<Row>& decisionTable() {
    using S = PrivacyState;
    // Built once, on the first call, and kept for the whole run, so the test may hold a pointer to
    // a row after the loop that found it.
    static const std::vector<Row> rows{
        {S::notDetermined, {}, {}, PermissionStep::request(PrivacyPane::microphone)},
        {S::denied, {}, {}, PermissionStep::blocked(DictationFailure::microphoneDenied())},
        {S::restricted, {}, {}, PermissionStep::blocked(DictationFailure::microphoneRestricted())},
        {S::authorized, false, {}, PermissionStep::ready()},
        {S::authorized, true, S::notDetermined,
         PermissionStep::request(PrivacyPane::speechRecognition)},
        {S::authorized, true, S::denied, PermissionStep::blocked(DictationFailure::speechDenied())},
        {S::authorized, true, S::restricted,
         PermissionStep::blocked(DictationFailure::speechRestricted())},
        {S::authorized, true, S::authorized, PermissionStep::ready()},
    };
    return rows;
}

template <typename T>
bool matches(const std::optional<T>& pattern, const T& value) {
    // Tests whether a pattern is present, not its value: for the bool column an empty optional
    // matches both, while one holding false matches only false.
    return !pattern || *pattern == value;
}

TEST(DictationPermissions, EveryCombinationTakesTheFirstMatchingRowOfTheDecision) {
    for (PrivacyState microphone : allPrivacyStates) {
        for (bool needs : {false, true}) {
            for (PrivacyState speech : allPrivacyStates) {
                SCOPED_TRACE(std::string(rawValue(microphone)) + (needs ? " needs " : " ") +
                             std::string(rawValue(speech)));
                const Row* row = nullptr;
                for (const Row& candidate : decisionTable()) {
                    if (matches(candidate.microphone, microphone) &&
                        matches(candidate.needsSpeechRecognition, needs) &&
                        matches(candidate.speechRecognition, speech)) {
                        row = &candidate;
                        break;
                    }
                }
                // Fails if a combination has no row, for example after a new state joins
                // allPrivacyStates, and stops before the null pointer is used.
                ASSERT_NE(row, nullptr);
                // nextStep takes the speech state before the need, the other way round from the
                // columns of Row.
                EXPECT_EQ(DictationPermissions::nextStep(microphone, speech, needs), row->step);
            }
        }
    }
}

// Both calls pass the same denied speech state; only the engine kind differs. The dictation
// transcriber doesn't need the permission, so its step is ready and the denial is never reported.
TEST(DictationPermissions, DeniedSpeechRecognitionBlocksOnlyTheRecognizer) {
    const auto analyzer = DictationPermissions::nextStep(
        PrivacyState::authorized, PrivacyState::denied,
        needsSpeechRecognitionPermission(DictationEngineKind::dictationTranscriber));
    EXPECT_EQ(analyzer, PermissionStep::ready());

    const auto recognizer = DictationPermissions::nextStep(
        PrivacyState::authorized, PrivacyState::denied,
        needsSpeechRecognitionPermission(DictationEngineKind::speechRecognizer));
    // The step is a variant, and get_if gives null when it holds another kind of step, which the
    // next line turns into a test failure.
    const auto* blocked = std::get_if<PermissionStep::Blocked>(&recognizer.value);
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(rawValue(blocked->failure.code), "speech-denied");
    ASSERT_TRUE(blocked->failure.settings);
    EXPECT_EQ(rawValue(*blocked->failure.settings), "speech");
}

// An unknown value blocks instead of letting dictation start or asking again. The last check shows
// the limit of that rule: an unknown speech state doesn't matter when the engine has no need of
// it.
TEST(DictationPermissions, AStateOutsideTheKnownOnesCountsAsDenied) {
    const auto unknown = static_cast<PrivacyState>(7);
    EXPECT_EQ(DictationPermissions::nextStep(unknown, PrivacyState::authorized, true),
              PermissionStep::blocked(DictationFailure::microphoneDenied()));
    EXPECT_EQ(DictationPermissions::nextStep(PrivacyState::authorized, unknown, true),
              PermissionStep::blocked(DictationFailure::speechDenied()));
    EXPECT_EQ(DictationPermissions::nextStep(PrivacyState::authorized, unknown, false),
              PermissionStep::ready());
}

}  // namespace
}  // namespace halcyra
