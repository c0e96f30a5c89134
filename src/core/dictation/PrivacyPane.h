#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace halcyra {

// A permission the person can grant or withhold for dictation, named after the
// settings page where that happens. Coded as its raw value ("settings" in the
// page's events and status, "pane" in its openSettings request).
enum class PrivacyPane {
    microphone,         // "microphone"
    speechRecognition,  // "speech"
};

inline constexpr std::array<PrivacyPane, 2> allPrivacyPanes{PrivacyPane::microphone,
                                                            PrivacyPane::speechRecognition};

std::string_view rawValue(PrivacyPane pane);
// The case with this raw value (exact, case-sensitive), none for any other text.
std::optional<PrivacyPane> privacyPaneFromRawValue(std::string_view raw);

}  // namespace halcyra
