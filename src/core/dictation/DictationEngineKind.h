#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halcyra {

// The on-device speech engines a dictation session can run on. Coded as its raw
// value ("engine" in the page's status); the display name is what the page shows.
enum class DictationEngineKind {
    speechTranscriber,     // "speech-transcriber"
    dictationTranscriber,  // "dictation-transcriber"
    speechRecognizer,      // "sf-speech-recognizer"
};

// Every case, in order of preference.
inline constexpr std::array<DictationEngineKind, 3> allDictationEngineKinds{
    DictationEngineKind::speechTranscriber, DictationEngineKind::dictationTranscriber,
    DictationEngineKind::speechRecognizer};

std::string_view rawValue(DictationEngineKind kind);
// The name shown to the person: "PocketSphinx (speech transcriber)",
// "PocketSphinx (dictation transcriber)", "PocketSphinx recognizer (on-device only)".
std::string_view displayName(DictationEngineKind kind);
// The case with this raw value (exact, case-sensitive), none for any other text.
std::optional<DictationEngineKind> dictationEngineKindFromRawValue(std::string_view raw);
// True only for the recognizer: the two transcribers need the microphone alone.
bool needsSpeechRecognitionPermission(DictationEngineKind kind);

// nlohmann's conversion hooks: a kind travels as its raw value. Reading any other
// value throws nlohmann::json::type_error (not text) or out_of_range (unknown text).
void to_json(nlohmann::json& out, DictationEngineKind kind);
void from_json(const nlohmann::json& in, DictationEngineKind& kind);

}  // namespace halcyra
