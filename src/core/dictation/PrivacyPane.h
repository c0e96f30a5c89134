#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The permission's name as the person reads it: "Microphone", "Speech Recognition".
std::string_view title(PrivacyPane pane);

// The program, with its arguments, that opens the settings where the person can fix
// what the pane's failure names. The Linux desktop asks no permission for either
// pane, so both lead to the desktop's sound settings, where an input device is
// chosen, unmuted and turned up. Candidates are tried in this order: the settings of
// a desktop named in `currentDesktops` (XDG_CURRENT_DESKTOP: names separated by
// colons, any letter case), then a desktop-neutral mixer, then the other desktops'
// settings; a candidate counts only when `isInstalled` finds its program. None when
// no candidate is installed: the request then opens nothing.
std::optional<std::vector<std::string>> settingsCommand(
    PrivacyPane pane, std::string_view currentDesktops,
    const std::function<bool(const std::string& program)>& isInstalled);
// The same for this session: XDG_CURRENT_DESKTOP and the programs on the search path.
std::optional<std::vector<std::string>> settingsCommand(PrivacyPane pane);

}  // namespace halcyra
