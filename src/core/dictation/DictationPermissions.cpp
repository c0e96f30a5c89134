/*
 * Decides a session's next permission step through early returns, so one call yields at most one
 * request and speech recognition waits for a call that finds the microphone authorized.
 */
#include "core/dictation/DictationPermissions.h"

namespace halcyra {

// A state outside the four known ones counts as denied: a permission nobody can read
// must not let the microphone open.
PermissionStep DictationPermissions::nextStep(PrivacyState microphone,
                                              PrivacyState speechRecognition,
                                              bool needsSpeechRecognition) {
    if (microphone == PrivacyState::notDetermined) {
        return PermissionStep::request(PrivacyPane::microphone);
    }
    if (microphone == PrivacyState::restricted) {
        return PermissionStep::blocked(DictationFailure::microphoneRestricted());
    }
    // Testing against authorized, rather than for denied, is what makes an unknown state block.
    if (microphone != PrivacyState::authorized) {
        return PermissionStep::blocked(DictationFailure::microphoneDenied());
    }
    // Speech recognition may even be denied here without blocking an engine that does not need it.
    if (!needsSpeechRecognition) return PermissionStep::ready();

    if (speechRecognition == PrivacyState::notDetermined) {
        return PermissionStep::request(PrivacyPane::speechRecognition);
    }
    if (speechRecognition == PrivacyState::restricted) {
        return PermissionStep::blocked(DictationFailure::speechRestricted());
    }
    if (speechRecognition != PrivacyState::authorized) {
        return PermissionStep::blocked(DictationFailure::speechDenied());
    }
    return PermissionStep::ready();
}

}  // namespace halcyra
