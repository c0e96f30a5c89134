#pragma once

#include "core/dictation/PermissionStep.h"
#include "core/dictation/PrivacyState.h"

namespace halcyra {

// The permission decision of a session: given the two permission states and whether
// the session's engine needs speech recognition (DictationEngineKind's
// needsSpeechRecognitionPermission), what to do next. The microphone comes first:
// speech recognition is looked at only once the microphone is authorized, and only
// when the engine needs it. A permission not yet asked for is requested; a denied or
// restricted one blocks with the failure of the same name.
//
// No instances and no state. Thread affinity: none (pure functions).
class DictationPermissions {
public:
    DictationPermissions() = delete;

    static PermissionStep nextStep(PrivacyState microphone, PrivacyState speechRecognition,
                                   bool needsSpeechRecognition);
};

}  // namespace halcyra
