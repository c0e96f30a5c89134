/*
 * Checks the failures dictation reports, which are a code, a sentence for the person and sometimes
 * the privacy pane where it can be put right. Factories build the known failures, and from turns
 * whatever was caught into one of them, so later code has a single type to deal with.
 * DictationFailure is also a standard exception: it can be thrown, caught as std::exception and
 * converted back without losing its code or pane.
 */
#include "core/dictation/DictationFailure.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace halcyra {
namespace {

using Code = DictationFailure::Code;

// The denied and restricted failures name the pane of their own permission. The others have no
// pane, as no privacy setting would cure a missing microphone, an unsupported language or a failed
// engine.
TEST(DictationFailure, FixedFailuresCarryTheirCodeAndPane) {
    struct Case {
        const char* name;
        DictationFailure failure;
        std::string code;
        std::optional<PrivacyPane> settings;
    } cases[] = {
        {"microphoneDenied", DictationFailure::microphoneDenied(), "microphone-denied",
         PrivacyPane::microphone},
        {"microphoneRestricted", DictationFailure::microphoneRestricted(), "microphone-restricted",
         PrivacyPane::microphone},
        {"speechDenied", DictationFailure::speechDenied(), "speech-denied",
         PrivacyPane::speechRecognition},
        {"speechRestricted", DictationFailure::speechRestricted(), "speech-restricted",
         PrivacyPane::speechRecognition},
        {"noMicrophone", DictationFailure::noMicrophone(), "no-microphone", std::nullopt},
        {"localeUnsupported", DictationFailure::localeUnsupported("Klingon"), "locale-unsupported",
         std::nullopt},
        {"modelUnavailable", DictationFailure::modelUnavailable("German", "the disk is full."),
         "model-unavailable", std::nullopt},
        {"engineFailed", DictationFailure::engineFailed("the device went away."), "engine-failed",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rawValue(c.failure.code), c.code);
        EXPECT_EQ(c.failure.settings, c.settings);
        // Finished sentences with the typography the page shows: plain apostrophes,
        // and U+203A as the only path separator.
        EXPECT_EQ(c.failure.message.back(), '.');
        // These bytes are U+2019, the curly apostrophe.
        EXPECT_EQ(c.failure.message.find("\xE2\x80\x99"), std::string::npos);
        EXPECT_EQ(c.failure.message.find('>'), std::string::npos);
        // The wording names no particular kind of computer; localeUnsupported, for one, says "this
        // computer".
        EXPECT_EQ(c.failure.message.find("Mac"), std::string::npos);
        // Code that knows the failure only as std::exception must get the same sentence from
        // what() as the page gets from message.
        EXPECT_STREQ(c.failure.what(), c.failure.message.c_str());
    }
}

TEST(DictationFailure, BuiltFailuresPutTheirPartsIntoTheSentence) {
    EXPECT_EQ(DictationFailure::localeUnsupported("Klingon").message,
              "On-device speech recognition isn't available for Klingon on this computer, and "
              "Halcyra never sends your voice to a server. Choose another language in Settings "
              "\xE2\x80\xBA Voice input.");
    // The detail goes in after the colon as it was given, and its own full stop ends the sentence.
    // Callers must therefore pass a finished clause such as "the disk is full.", or the message
    // ends without one.
    EXPECT_EQ(DictationFailure::modelUnavailable("German (Germany)", "the disk is full.").message,
              "The on-device speech model for German (Germany) couldn't be installed: the disk is "
              "full.");
    EXPECT_EQ(DictationFailure::engineFailed("the device went away.").message,
              "Dictation stopped: the device went away.");
}

// A standard exception gives its what() as the detail. For system_error that text varies with the
// library, so the expected value is taken from an equal exception and not written out. A thrown
// int has no text and gets the fixed wording.
TEST(DictationFailure, FromKeepsAFailureAndTurnsAnythingElseIntoAnEngineFailure) {
    const auto denied = DictationFailure::microphoneDenied();
    struct Case {
        const char* name;
        // An exception_ptr can hold a thrown object of any type, or nothing, so one table covers
        // them all.
        std::exception_ptr error;
        DictationFailure expected;
    } cases[] = {
        {"failure", std::make_exception_ptr(denied), denied},
        {"runtimeError", std::make_exception_ptr(std::runtime_error("the pipeline stalled.")),
         DictationFailure::engineFailed("the pipeline stalled.")},
        {"systemError",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error),
                                                   "reading the microphone")),
         DictationFailure::engineFailed(
             std::system_error(std::make_error_code(std::errc::io_error), "reading the microphone")
                 .what())},
        {"notAStandardException", std::make_exception_ptr(42),
         DictationFailure::engineFailed("an unknown error occurred.")},
        {"nothing", std::exception_ptr(),
         DictationFailure::engineFailed("an unknown error occurred.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "nothing" case passes a null pointer. Rethrowing that is undefined behaviour, so it
        // has to be told apart from a real error, though both can end in the same unknown-error
        // failure.
        const auto failure = DictationFailure::from(c.error);
        EXPECT_EQ(failure, c.expected);
        // Skips the "failure" case, which keeps microphoneDenied and with it the microphone pane.
        if (failure.code == Code::engineFailed) {
            EXPECT_EQ(failure.settings, std::nullopt);
        }
    }
    // Caught as a standard exception, it is still the failure it was.
    try {
        throw DictationFailure::speechRestricted();
    } catch (const std::exception& e) {
        // The reference keeps the object's real type, which from needs to find the failure again.
        // Catching by value would slice it down to std::exception and lose the code and pane.
        EXPECT_EQ(DictationFailure::from(e), DictationFailure::speechRestricted());
    }
}

// Each unequal pair differs from base in one field alone, so a comparison that forgot a field
// fails on exactly that line.
TEST(DictationFailure, EqualityLooksAtAllThreeFields) {
    const DictationFailure base(Code::engineFailed, "Dictation stopped.", std::nullopt);
    EXPECT_EQ(base, DictationFailure(Code::engineFailed, "Dictation stopped.", std::nullopt));
    EXPECT_NE(base, DictationFailure(Code::noMicrophone, "Dictation stopped.", std::nullopt));
    EXPECT_NE(base, DictationFailure(Code::engineFailed, "Dictation ended.", std::nullopt));
    EXPECT_NE(base,
              DictationFailure(Code::engineFailed, "Dictation stopped.", PrivacyPane::microphone));
}

}  // namespace
}  // namespace halcyra
