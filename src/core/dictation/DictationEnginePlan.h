#pragma once

#include <optional>

#include "core/dictation/DictationEngineKind.h"
#include "core/dictation/Locale.h"

namespace halcyra {

// The engine and the language chosen for one dictation session. The locale is the
// one the engine will actually recognize, which may differ from the one asked for
// (a supported regional variant, say).
//
// Thread affinity: none (a value).
struct DictationEnginePlan {
    DictationEnginePlan(DictationEngineKind kind_, Locale locale_)
        : kind(kind_), locale(std::move(locale_)) {}

    // The plan for the first locale present, in order of preference: the speech
    // transcriber's, the dictation transcriber's, the on-device recognizer's. None
    // when all three are absent.
    static std::optional<DictationEnginePlan> choose(
        const std::optional<Locale>& speechTranscriber,
        const std::optional<Locale>& dictationTranscriber,
        const std::optional<Locale>& recognizerOnDevice);

    bool operator==(const DictationEnginePlan&) const = default;

    DictationEngineKind kind;
    Locale locale;
};

}  // namespace halcyra
