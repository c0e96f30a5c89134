#include "core/dictation/PrivacyPane.h"

namespace halcyra {

std::string_view rawValue(PrivacyPane pane) {
    switch (pane) {
        case PrivacyPane::microphone:
            return "microphone";
        case PrivacyPane::speechRecognition:
            return "speech";
    }
    return "microphone";
}

std::optional<PrivacyPane> privacyPaneFromRawValue(std::string_view raw) {
    for (const PrivacyPane pane : allPrivacyPanes) {
        if (rawValue(pane) == raw) return pane;
    }
    return std::nullopt;
}

}  // namespace halcyra
