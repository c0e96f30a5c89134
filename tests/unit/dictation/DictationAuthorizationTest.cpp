/*
 * Checks two separate questions about the microphone and speech recognition permissions. The live
 * instance answers what the state is: authorized for both, whether read directly or awaited
 * through request(). canAsk() answers whether the app may ask at all, which depends only on the
 * bundle's info having a value under the usage key of that permission.
 */
#include "core/dictation/DictationAuthorization.h"

#include <gtest/gtest.h>

#include <string>

#include "core/platform/testing/FakeBundle.h"
#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

using testing::FakeBundle;

TEST(DictationAuthorization, TheDesktopGatesNeitherPermission) {
    DictationAuthorization& live = DictationAuthorization::live();
    EXPECT_EQ(live.microphone(), PrivacyState::authorized);
    EXPECT_EQ(live.speechRecognition(), PrivacyState::authorized);
    for (PrivacyPane pane : allPrivacyPanes) {
        SCOPED_TRACE(std::string(rawValue(pane)));
        EXPECT_EQ(test::runToEnd(live.request(pane)), PrivacyState::authorized);
    }
}

TEST(DictationAuthorization, AsksOnlyWhenTheBundleSaysWhyItWantsThePermission) {
    // Spelled out here and not taken from the code under test, so that a changed key fails the two
    // checks below.
    const std::string microphoneKey = "NSMicrophoneUsageDescription";
    const std::string speechKey = "NSSpeechRecognitionUsageDescription";
    EXPECT_EQ(DictationAuthorization::usageDescriptionKey(PrivacyPane::microphone), microphoneKey);
    EXPECT_EQ(DictationAuthorization::usageDescriptionKey(PrivacyPane::speechRecognition),
              speechKey);

    // A braced list of key and text pairs becomes a JSON object, so `info` reads like a bundle's
    // info dictionary.
    struct Case {
        const char* name;
        nlohmann::json info;
        bool microphone;
        bool speech;
    } cases[] = {
        {"both", {{microphoneKey, "To dictate."}, {speechKey, "To transcribe."}}, true, true},
        {"microphoneOnly", {{microphoneKey, "To dictate."}}, true, false},
        {"speechOnly", {{speechKey, "To transcribe."}}, false, true},
        {"emptyTextIsStillAValue", {{microphoneKey, ""}}, true, false},
        {"nullIsNoValue", {{microphoneKey, nullptr}}, false, false},
        {"keysAreCaseSensitive", {{"nsmicrophoneusagedescription", "x"}}, false, false},
        {"noBundleInfo", nlohmann::json::object(), false, false},
    };
    // A value has to be present, but its content does not matter: empty text counts, JSON null
    // does not. One permission's key never opens the other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeBundle bundle(c.info);
        EXPECT_EQ(DictationAuthorization::canAsk(PrivacyPane::microphone, bundle), c.microphone);
        EXPECT_EQ(DictationAuthorization::canAsk(PrivacyPane::speechRecognition, bundle), c.speech);
    }
}

}  // namespace
}  // namespace halcyra
