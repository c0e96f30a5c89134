/*
 * Converts engine kinds to and from their text forms. Parsing has no table of its own: it compares
 * the input with rawValue for each listed kind, and the JSON hooks build on these two functions,
 * so reading and writing use the same spelling.
 */
#include "core/dictation/DictationEngineKind.h"

#include <string>

#include <nlohmann/json.hpp>

namespace halcyra {

std::string_view rawValue(DictationEngineKind kind) {
    switch (kind) {
        case DictationEngineKind::speechTranscriber:
            return "speech-transcriber";
        case DictationEngineKind::dictationTranscriber:
            return "dictation-transcriber";
        case DictationEngineKind::speechRecognizer:
            return "sf-speech-recognizer";
    }
    // Reached only when `kind` holds a value outside the enumerators, such as one made by a cast;
    // it then reads as the recognizer.
    return "sf-speech-recognizer";
}

// The raw values keep the names the page already knows; the names a person reads
// say what actually listens on this system.
std::string_view displayName(DictationEngineKind kind) {
    switch (kind) {
        case DictationEngineKind::speechTranscriber:
            return "PocketSphinx (speech transcriber)";
        case DictationEngineKind::dictationTranscriber:
            return "PocketSphinx (dictation transcriber)";
        case DictationEngineKind::speechRecognizer:
            return "PocketSphinx recognizer (on-device only)";
    }
    return "PocketSphinx recognizer (on-device only)";
}

std::optional<DictationEngineKind> dictationEngineKindFromRawValue(std::string_view raw) {
    // A kind missing from allDictationEngineKinds would still be written but could not be read
    // back. "dictation-transcriber" matches on the second pass; "Dictation-Transcriber" matches
    // nothing and gives none.
    for (const DictationEngineKind kind : allDictationEngineKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

bool needsSpeechRecognitionPermission(DictationEngineKind kind) {
    return kind == DictationEngineKind::speechRecognizer;
}

void to_json(nlohmann::json& out, DictationEngineKind kind) {
    out = std::string(rawValue(kind));
}

void from_json(const nlohmann::json& in, DictationEngineKind& kind) {
    // Checked before get_ref so that a value that is not text fails with this message.
    if (!in.is_string()) {
        throw nlohmann::json::type_error::create(302, "an engine kind must be text", &in);
    }
    const auto parsed = dictationEngineKindFromRawValue(in.get_ref<const std::string&>());
    if (!parsed) {
        throw nlohmann::json::out_of_range::create(
            406, "unknown engine kind \"" + in.get<std::string>() + "\"", &in);
    }
    // Assigned only after both checks, so a throw leaves the caller's `kind` as it was.
    kind = *parsed;
}

}  // namespace halcyra
