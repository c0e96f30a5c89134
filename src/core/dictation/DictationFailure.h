#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/dictation/PrivacyPane.h"

namespace halcyra {

// The one error of dictation: what went wrong, a finished sentence the page shows
// the person, and the permission page that would fix it, if any. Work around a
// session throws it (or anything else, which `from` turns into one); the state
// machine turns it into the page's error event.
//
// Thread affinity: none (a value).
class DictationFailure : public std::exception {
public:
    // Coded as its raw value ("code" in the page's events and status).
    enum class Code {
        microphoneDenied,      // "microphone-denied"
        microphoneRestricted,  // "microphone-restricted"
        speechDenied,          // "speech-denied"
        speechRestricted,      // "speech-restricted"
        localeUnsupported,     // "locale-unsupported"
        noMicrophone,          // "no-microphone"
        modelUnavailable,      // "model-unavailable"
        engineFailed,          // "engine-failed"
    };

    static constexpr std::array<Code, 8> allCodes{
        Code::microphoneDenied, Code::microphoneRestricted, Code::speechDenied,
        Code::speechRestricted, Code::localeUnsupported,    Code::noMicrophone,
        Code::modelUnavailable, Code::engineFailed};

    // The code with this raw value (exact, case-sensitive), none for any other text.
    static std::optional<Code> codeFromRawValue(std::string_view raw);

    DictationFailure(Code code, std::string message,
                     std::optional<PrivacyPane> settings = std::nullopt);

    // The fixed failures of the permissions and the input device.
    static DictationFailure microphoneDenied();
    static DictationFailure microphoneRestricted();
    static DictationFailure speechDenied();
    static DictationFailure speechRestricted();
    static DictationFailure noMicrophone();

    // No on-device engine serves the language `name` (a display name).
    static DictationFailure localeUnsupported(std::string_view name);
    // The model for language `name` could not be put in place; `detail` says why and
    // ends the sentence.
    static DictationFailure modelUnavailable(std::string_view name, std::string_view detail);
    // "Dictation stopped: " + `detail`, which continues the sentence in lower case and
    // ends it.
    static DictationFailure engineFailed(std::string_view detail);

    // The failure itself when `error` holds a DictationFailure; any other exception
    // becomes engineFailed of its what() text, and an exception that is not a
    // std::exception engineFailed("an unknown error occurred.").
    static DictationFailure from(const std::exception_ptr& error);
    static DictationFailure from(const std::exception& error);

    const char* what() const noexcept override { return message.c_str(); }

    friend bool operator==(const DictationFailure& a, const DictationFailure& b) {
        return a.code == b.code && a.message == b.message && a.settings == b.settings;
    }

    Code code;
    std::string message;
    std::optional<PrivacyPane> settings;
};

std::string_view rawValue(DictationFailure::Code code);

}  // namespace halcyra
