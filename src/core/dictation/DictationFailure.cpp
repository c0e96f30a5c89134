/*
 * Makes the failures dictation reports, each a code with a finished sentence and, for the
 * permission failures, a privacy pane. Caught errors enter through the two from overloads: the
 * pointer form rethrows to learn the type and passes standard exceptions to the reference form,
 * which keeps a DictationFailure and wraps others as engineFailed. Codes become text in rawValue,
 * and codeFromRawValue searches that same mapping in reverse.
 */
#include "core/dictation/DictationFailure.h"

#include <utility>

namespace halcyra {

std::string_view rawValue(DictationFailure::Code code) {
    using Code = DictationFailure::Code;
    switch (code) {
        case Code::microphoneDenied:
            return "microphone-denied";
        case Code::microphoneRestricted:
            return "microphone-restricted";
        case Code::speechDenied:
            return "speech-denied";
        case Code::speechRestricted:
            return "speech-restricted";
        case Code::localeUnsupported:
            return "locale-unsupported";
        case Code::noMicrophone:
            return "no-microphone";
        case Code::modelUnavailable:
            return "model-unavailable";
        case Code::engineFailed:
            return "engine-failed";
    }
    return "engine-failed";
}

// Comparing against rawValue keeps both directions in step. A new code must also join allCodes, or
// its text finds nothing here.
std::optional<DictationFailure::Code> DictationFailure::codeFromRawValue(std::string_view raw) {
    for (const Code code : allCodes) {
        if (rawValue(code) == raw) return code;
    }
    return std::nullopt;
}

// what() points into message, so its result is valid only while this object lives and message is
// unchanged.
DictationFailure::DictationFailure(Code code_, std::string message_,
                                   std::optional<PrivacyPane> settings_)
    : code(code_), message(std::move(message_)), settings(settings_) {}

// The sentences point at the desktop's own settings; "›" is U+203A.
DictationFailure DictationFailure::microphoneDenied() {
    return {Code::microphoneDenied,
            "Halcyra isn't allowed to use the microphone. Turn on Halcyra in Settings › "
            "Privacy › Microphone.",
            PrivacyPane::microphone};
}

DictationFailure DictationFailure::microphoneRestricted() {
    return {Code::microphoneRestricted,
            "The microphone is restricted on this computer (by a system policy or parental "
            "controls), so Halcyra can't use it.",
            PrivacyPane::microphone};
}

DictationFailure DictationFailure::speechDenied() {
    return {Code::speechDenied,
            "Halcyra isn't allowed to use speech recognition. Turn on Halcyra in Settings › "
            "Privacy › Speech Recognition.",
            PrivacyPane::speechRecognition};
}

DictationFailure DictationFailure::speechRestricted() {
    return {Code::speechRestricted,
            "Speech recognition is restricted on this computer (by a system policy or parental "
            "controls), so Halcyra can't use it.",
            PrivacyPane::speechRecognition};
}

// The sentence names a settings page, but no pane is passed, so the error event carries no
// settings key.
DictationFailure DictationFailure::noMicrophone() {
    return {Code::noMicrophone,
            "No microphone found. Connect one, or choose an input in Settings › Sound."};
}

DictationFailure DictationFailure::localeUnsupported(std::string_view name) {
    std::string message = "On-device speech recognition isn't available for ";
    message += name;
    message +=
        " on this computer, and Halcyra never sends your voice to a server. Choose another "
        "language in Settings › Voice input.";
    return {Code::localeUnsupported, std::move(message)};
}

// Nothing is added after the detail, so it must bring its own full stop: "Welsh" and "the disk is
// full." give "The on-device speech model for Welsh couldn't be installed: the disk is full."
DictationFailure DictationFailure::modelUnavailable(std::string_view name,
                                                    std::string_view detail) {
    std::string message = "The on-device speech model for ";
    message += name;
    message += " couldn't be installed: ";
    message += detail;
    return {Code::modelUnavailable, std::move(message)};
}

DictationFailure DictationFailure::engineFailed(std::string_view detail) {
    std::string message = "Dictation stopped: ";
    message += detail;
    return {Code::engineFailed, std::move(message)};
}

DictationFailure DictationFailure::from(const std::exception& error) {
    // The cast looks at the dynamic type, so a failure caught as std::exception keeps its code and
    // pane. The result is a copy and outlives the exception.
    if (const auto* failure = dynamic_cast<const DictationFailure*>(&error)) return *failure;
    // The what() text goes in unchanged: "device lost" becomes "Dictation stopped: device lost".
    return engineFailed(error.what());
}

DictationFailure DictationFailure::from(const std::exception_ptr& error) {
    // The page must always get one of the eight codes with a sentence, so nothing a
    // session's work throws may escape as anything else.
    if (!error) return engineFailed("an unknown error occurred.");
    // An exception_ptr reveals its type only by being rethrown. The null test must come first,
    // since rethrowing a null pointer is undefined.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Caught by reference, so the object is not sliced and the cast in the other overload can
        // still find a DictationFailure.
        return from(e);
    } catch (...) {
        // A thrown value of another type, such as an int, has no what() to quote.
        return engineFailed("an unknown error occurred.");
    }
}

}  // namespace halcyra
