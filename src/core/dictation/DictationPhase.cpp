/*
 * Maps each phase to its text and back; the reverse lookup compares against the forward one, so
 * the spellings live in one switch.
 */
#include "core/dictation/DictationPhase.h"

namespace halcyra {

std::string_view rawValue(DictationPhase phase) {
    switch (phase) {
        case DictationPhase::idle:
            return "idle";
        case DictationPhase::preparing:
            return "preparing";
        case DictationPhase::listening:
            return "listening";
        case DictationPhase::finalizing:
            return "finalizing";
    }
    // Reached only by a value outside the enumerators, which then reads as idle.
    return "idle";
}

std::optional<DictationPhase> dictationPhaseFromRawValue(std::string_view raw) {
    for (const DictationPhase phase : allDictationPhases) {
        if (rawValue(phase) == raw) return phase;
    }
    return std::nullopt;
}

}  // namespace halcyra
