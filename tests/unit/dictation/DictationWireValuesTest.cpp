// The raw values the page reads and sends. They are a contract with the page, so
// each one is written out here rather than derived.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictation/DictationEngineKind.h"
#include "core/dictation/DictationEvent.h"
#include "core/dictation/DictationFailure.h"
#include "core/dictation/DictationPhase.h"
#include "core/dictation/PrivacyPane.h"
#include "core/dictation/PrivacyState.h"

namespace halcyra {
namespace {

// Each case has its raw value, every raw value reads back as its case, and nothing
// but the exact text does.
template <typename Enum, std::size_t N, typename Parse>
void expectRawValues(const std::array<Enum, N>& all, const std::vector<std::string_view>& raw,
                     Parse parse) {
    ASSERT_EQ(all.size(), raw.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(raw[i]);
        EXPECT_EQ(rawValue(all[i]), raw[i]);
        EXPECT_EQ(parse(raw[i]), all[i]);
        std::string upper(raw[i]);
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        EXPECT_EQ(parse(upper), std::nullopt);
        EXPECT_EQ(parse(std::string(raw[i]) + " "), std::nullopt);
    }
    EXPECT_EQ(parse(""), std::nullopt);
}

TEST(DictationWireValues, Phases) {
    expectRawValues(allDictationPhases, {"idle", "preparing", "listening", "finalizing"},
                    dictationPhaseFromRawValue);
}

TEST(DictationWireValues, PrivacyPanes) {
    expectRawValues(allPrivacyPanes, {"microphone", "speech"}, privacyPaneFromRawValue);
}

TEST(DictationWireValues, PrivacyStates) {
    expectRawValues(allPrivacyStates, {"not-determined", "denied", "restricted", "authorized"},
                    privacyStateFromRawValue);
}

TEST(DictationWireValues, EngineKinds) {
    expectRawValues(allDictationEngineKinds,
                    {"speech-transcriber", "dictation-transcriber", "sf-speech-recognizer"},
                    dictationEngineKindFromRawValue);
}

TEST(DictationWireValues, FailureCodes) {
    expectRawValues(
        DictationFailure::allCodes,
        {"microphone-denied", "microphone-restricted", "speech-denied", "speech-restricted",
         "locale-unsupported", "no-microphone", "model-unavailable", "engine-failed"},
        DictationFailure::codeFromRawValue);
}

TEST(DictationWireValues, EventKinds) {
    std::vector<std::string_view> raw;
    for (const auto kind : DictationEvent::allKinds) raw.push_back(rawValue(kind));
    EXPECT_EQ(raw, (std::vector<std::string_view>{"state", "partial", "final", "level", "error"}));
}

}  // namespace
}  // namespace halcyra
