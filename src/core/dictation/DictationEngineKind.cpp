#include "core/dictation/DictationEngineKind.h"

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
    for (const DictationEngineKind kind : allDictationEngineKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

}  // namespace halcyra
