#pragma once

#include <asio/awaitable.hpp>

#include <string_view>

#include "core/dictation/PrivacyPane.h"
#include "core/dictation/PrivacyState.h"
#include "core/platform/Bundle.h"

namespace halcyra {

// The system's side of dictation's two permissions: what they are now and how to ask
// for them. States are read afresh at every call, so a change in the settings counts
// at the next status request or session start.
//
// A Linux desktop session has no permission gate for either (`live()`): both read
// `authorized` and a request asks nobody. A missing input device is not a permission
// matter; the engines report it as DictationFailure::noMicrophone.
//
// Thread affinity: the main thread. `request` completes on the awaiting coroutine's
// executor; an implementation whose system answers on another thread only resumes
// the waiting request from there.
class DictationAuthorization {
public:
    virtual ~DictationAuthorization() = default;

    virtual PrivacyState microphone() const = 0;
    virtual PrivacyState speechRecognition() const = 0;

    // Asks the system once for the pane's permission and answers the state it has
    // afterwards. Never throws.
    virtual asio::awaitable<PrivacyState> request(PrivacyPane pane) = 0;

    // The info-dictionary key whose text tells the person why the permission is
    // wanted: "NSMicrophoneUsageDescription", "NSSpeechRecognitionUsageDescription".
    static std::string_view usageDescriptionKey(PrivacyPane pane);

    // True when `bundle`'s info dictionary has a value for the pane's usage-description
    // key. A system that asks shows that text, so the shell never asks without it.
    static bool canAsk(PrivacyPane pane, const Bundle& bundle);

    // This system's permissions: the Linux desktop's, which gate nothing.
    static DictationAuthorization& live();
};

}  // namespace halcyra
