/*
 * Picks a session's engine by testing three optional locales in a fixed order and pairing the
 * first one present with its engine kind.
 */
#include "core/dictation/DictationEnginePlan.h"

namespace halcyra {

std::optional<DictationEnginePlan> DictationEnginePlan::choose(
    const std::optional<Locale>& speechTranscriber,
    const std::optional<Locale>& dictationTranscriber,
    const std::optional<Locale>& recognizerOnDevice) {
    if (speechTranscriber) {
        return DictationEnginePlan(DictationEngineKind::speechTranscriber, *speechTranscriber);
    }
    // With no first locale but both others present, this branch wins and the recognizer's locale
    // is ignored.
    if (dictationTranscriber) {
        return DictationEnginePlan(DictationEngineKind::dictationTranscriber,
                                   *dictationTranscriber);
    }
    if (recognizerOnDevice) {
        return DictationEnginePlan(DictationEngineKind::speechRecognizer, *recognizerOnDevice);
    }
    return std::nullopt;
}

}  // namespace halcyra
