#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace halcyra {

// What a dictation session is doing. Coded as its raw value, which is also the
// "state" the page receives.
enum class DictationPhase {
    idle,        // "idle": no session
    preparing,   // "preparing": choosing an engine, asking permissions, loading the model
    listening,   // "listening": the engine hears the microphone
    finalizing,  // "finalizing": waiting for the engine's final transcript
};

inline constexpr std::array<DictationPhase, 4> allDictationPhases{
    DictationPhase::idle, DictationPhase::preparing, DictationPhase::listening,
    DictationPhase::finalizing};

std::string_view rawValue(DictationPhase phase);
// The case with this raw value (exact, case-sensitive), none for any other text.
std::optional<DictationPhase> dictationPhaseFromRawValue(std::string_view raw);

}  // namespace halcyra
