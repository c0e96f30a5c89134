/*
 * Translates permission panes to and from text and picks the command that opens the sound
 * settings. The pick goes through one fixed table in up to three passes, from the running
 * desktop's own program to whatever is installed. The longer settingsCommand takes the desktop
 * names and the installation check as parameters, and the shorter one supplies them from the
 * process environment and the search path.
 */
#include "core/dictation/PrivacyPane.h"

#include <glib.h>

#include <algorithm>
#include <array>

#include "core/platform/ProcessEnvironment.h"

namespace halcyra {
namespace {

// One row of the table below. Its views point at string literals, which live as long as the
// program. Within each pass, earlier rows win.
struct SoundSettings {
    // The XDG_CURRENT_DESKTOP names this program belongs to, separated by colons;
    // empty: any desktop.
    std::string_view desktops;
    std::string_view program;
    std::string_view argument;  // empty: none
};

// The neutral mixer stands between the desktops' own programs because some of
// those refuse to run under another desktop (GNOME's exits at once outside GNOME).
constexpr std::array<SoundSettings, 6> candidates{{
    {"GNOME:Unity", "gnome-control-center", "sound"},
    {"KDE", "systemsettings", "kcm_pulseaudio"},
    {"X-Cinnamon", "cinnamon-settings", "sound"},
    {"MATE", "mate-volume-control", ""},
    {"Budgie", "budgie-control-center", "sound"},
    {"", "pavucontrol", ""},
}};

// Sizes are compared first because std::equal reads as many characters from `b` as `a` has. The
// GLib folding covers ASCII letters only and ignores the process locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return g_ascii_tolower(x) == g_ascii_tolower(y);
           });
}

// Calls `visit` with each non-empty name of a colon-separated list until it answers true.
template <typename Visit>
bool anyName(std::string_view list, Visit visit) {
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::string_view name = list.substr(0, colon);
        if (!name.empty() && visit(name)) return true;
        // The last name has no colon after it, so the loop must stop here: npos + 1 wraps to 0,
        // nothing would be removed and the loop would never end. "ubuntu:GNOME" is visited as
        // "ubuntu", then "GNOME".
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return false;
}

// A row with empty `desktops` has no names to compare, so it never matches here and is left to the
// second pass of settingsCommand.
bool runsOn(const SoundSettings& settings, std::string_view currentDesktops) {
    return anyName(currentDesktops, [&](std::string_view current) {
        return anyName(settings.desktops,
                       [&](std::string_view own) { return equalsIgnoringCase(own, current); });
    });
}

std::vector<std::string> commandOf(const SoundSettings& settings) {
    std::vector<std::string> command{std::string(settings.program)};
    // An empty argument is left out, since the program would otherwise receive an empty string as
    // a real argument.
    if (!settings.argument.empty()) command.emplace_back(settings.argument);
    return command;
}

}  // namespace

std::string_view rawValue(PrivacyPane pane) {
    switch (pane) {
        case PrivacyPane::microphone:
            return "microphone";
        case PrivacyPane::speechRecognition:
            return "speech";
    }
    // Reached only by a value that is none of the enumerators.
    return "microphone";
}

std::optional<PrivacyPane> privacyPaneFromRawValue(std::string_view raw) {
    // Searching through rawValue keeps both directions in step, but a new pane is found only once
    // it is also listed in allPrivacyPanes.
    for (const PrivacyPane pane : allPrivacyPanes) {
        if (rawValue(pane) == raw) return pane;
    }
    return std::nullopt;
}

std::string_view title(PrivacyPane pane) {
    switch (pane) {
        case PrivacyPane::microphone:
            return "Microphone";
        case PrivacyPane::speechRecognition:
            return "Speech Recognition";
    }
    return "Microphone";
}

std::optional<std::vector<std::string>> settingsCommand(
    PrivacyPane /*pane*/, std::string_view currentDesktops,
    const std::function<bool(const std::string& program)>& isInstalled) {
    const auto installed = [&](const SoundSettings& settings) {
        return isInstalled(std::string(settings.program));
    };
    // With "ubuntu:GNOME" this pass gives gnome-control-center with "sound" if that is installed;
    // otherwise the next pass tries pavucontrol.
    for (const SoundSettings& settings : candidates) {
        if (runsOn(settings, currentDesktops) && installed(settings)) return commandOf(settings);
    }
    for (const SoundSettings& settings : candidates) {
        if (settings.desktops.empty() && installed(settings)) return commandOf(settings);
    }
    // Rows that failed before simply fail again here, so what this pass adds is the programs of
    // other desktops. Under KDE with only mate-volume-control installed, that program is the
    // answer.
    for (const SoundSettings& settings : candidates) {
        if (installed(settings)) return commandOf(settings);
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> settingsCommand(PrivacyPane pane) {
    // When the variable is unset the list is empty, no desktop row matches, and the search
    // effectively starts with the neutral mixer.
    const std::string desktops = processEnvironment().get("XDG_CURRENT_DESKTOP").value_or("");
    return settingsCommand(pane, desktops, [](const std::string& program) {
        // GLib returns a newly allocated path or null; the caller owns it, and g_free accepts
        // null.
        gchar* found = g_find_program_in_path(program.c_str());
        const bool exists = found != nullptr;
        g_free(found);
        return exists;
    });
}

}  // namespace halcyra
