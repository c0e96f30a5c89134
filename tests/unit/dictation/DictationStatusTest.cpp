/*
 * Checks what a dictation status derives from its engine and how it is written as JSON. The first
 * tests build statuses and compare derived fields or the complete text, which fixes key order and
 * which keys are left out. The later ones compare the two forms of the reply, text and structured
 * object, and check what each gives for values that cannot be written.
 */
#include "core/dictation/DictationStatus.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/dictation/DictationJSON.h"

namespace halcyra {
namespace {

using Language = DictationStatus::Language;
using Kind = DictationEngineKind;

// Only the engine varies, so differences between statuses built here come from the kind. Neither a
// reason nor languages are given.
DictationStatus available(Kind kind) {
    return DictationStatus(true, kind, "en-US", "English (United States)", PrivacyState::authorized,
                           PrivacyState::notDetermined, std::nullopt);
}

TEST(DictationStatus, DerivesTheEngineNameAndWhetherSpeechRecognitionIsNeeded) {
    struct Case {
        const char* name;
        Kind kind;
        // True for speechRecognizer alone, the one engine here that depends on the speech
        // recognition permission.
        bool needsSpeechRecognition;
    } cases[] = {
        {"speechTranscriber", Kind::speechTranscriber, false},
        {"dictationTranscriber", Kind::dictationTranscriber, false},
        {"speechRecognizer", Kind::speechRecognizer, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto status = available(c.kind);
        EXPECT_EQ(status.engineName, std::string(displayName(c.kind)));
        EXPECT_EQ(status.needsSpeechRecognition, c.needsSpeechRecognition);
        EXPECT_TRUE(status.onDevice);
        EXPECT_EQ(status.reason, std::nullopt);
    }
}

TEST(DictationStatus, WritesEveryFieldInKeyOrder) {
    const DictationStatus status(
        true, Kind::speechRecognizer, "de-DE", "German (Germany)", PrivacyState::authorized,
        PrivacyState::denied, DictationFailure::speechDenied(),
        std::vector<Language>{{"de-DE", "German (Germany)"}, {"en-US", "English (United States)"}});
    // Keys come out in alphabetical order, while the languages keep the order they were given in.
    // The message is taken from the failure itself, so rewording it does not break the test as
    // long as it needs no JSON escaping. The raw strings need their j delimiter because the text
    // contains a bracket followed by a quote.
    EXPECT_EQ(DictationJSON::string(status),
              R"j({"available":true,"engine":"sf-speech-recognizer",)j"
              R"j("engineName":"PocketSphinx recognizer (on-device only)",)j"
              R"j("languages":[{"id":"de-DE","name":"German (Germany)"},)j"
              R"j({"id":"en-US","name":"English (United States)"}],)j"
              R"j("locale":"de-DE","localeName":"German (Germany)","microphone":"authorized",)j"
              R"j("needsSpeechRecognition":true,"onDevice":true,)j"
              R"j("reason":{"code":"speech-denied","message":")j" +
                  DictationFailure::speechDenied().message +
                  R"j(","settings":"speech"},"speechRecognition":"denied"})j");
}

TEST(DictationStatus, AnUnavailableStatusLeavesOutEngineAndLanguages) {
    const DictationStatus status(false, std::nullopt, "tlh", "tlh", PrivacyState::notDetermined,
                                 PrivacyState::restricted,
                                 DictationFailure::localeUnsupported("tlh"));
    // Absent values lose their key instead of being written as null. Without an engine,
    // needsSpeechRecognition is false, and this reason has no "settings" key.
    EXPECT_EQ(DictationJSON::string(status),
              R"j({"available":false,"locale":"tlh","localeName":"tlh",)j"
              R"j("microphone":"not-determined","needsSpeechRecognition":false,"onDevice":true,)j"
              R"j("reason":{"code":"locale-unsupported","message":")j" +
                  DictationFailure::localeUnsupported("tlh").message +
                  R"j("},"speechRecognition":"restricted"})j");
}

TEST(DictationStatus, AnEmptyLanguageListIsStillWritten) {
    auto status = available(Kind::speechTranscriber);
    // An empty list differs from an absent one: the key stays and holds [].
    status.languages = std::vector<Language>{};
    EXPECT_EQ(DictationJSON::object(status).at("languages"), nlohmann::json::array());
}

TEST(DictationJSON, TheStructuredReplyHoldsWhatTheTextHolds) {
    // The reason carries a slash and a byte that is not valid UTF-8, the places where two ways of
    // writing could drift apart.
    const DictationStatus status(true, Kind::dictationTranscriber, "fr-FR", "French (France)",
                                 PrivacyState::authorized, PrivacyState::authorized,
                                 DictationFailure::engineFailed("the path a/b is odd \xFF."),
                                 std::vector<Language>{{"fr-FR", "French (France)"}});
    const auto object = DictationJSON::object(status);
    EXPECT_EQ(object, nlohmann::json::parse(DictationJSON::string(status)));
    // By default dump() throws on invalid UTF-8, so the object has to hold text that was already
    // made valid.
    EXPECT_EQ(object.dump(), DictationJSON::string(status));
}

TEST(DictationJSON, WhatCannotBeWrittenBecomesAnEmptyObject) {
    // JSON has no way to write NaN or infinity, and the library would put null in their place. One
    // such number, however deep, is expected to empty the whole reply.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        nlohmann::json value;
        std::string text;
    } cases[] = {
        {"topLevelNumber", nlohmann::json{{"level", nan}}, "{}"},
        {"nestedInArray", nlohmann::json{{"a", {{"b", nlohmann::json::array({1, nan})}}}}, "{}"},
        {"infinite", nlohmann::json{{"p", std::numeric_limits<double>::infinity()}}, "{}"},
        // Written as text, but not an object a channel can reply with.
        {"array", nlohmann::json::array({1, 2}), "[1,2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DictationJSON::string(c.value), c.text);
        // Empty for each row, even [1,2], which string() does write.
        EXPECT_EQ(DictationJSON::object(c.value), nlohmann::json::object());
    }
}

}  // namespace
}  // namespace halcyra
