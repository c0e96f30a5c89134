// The names and settings of dictation's permissions and engine kinds that reach the
// person or the page.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/dictation/DictationEngineKind.h"
#include "core/dictation/PrivacyPane.h"
#include "core/dictation/PrivacyState.h"

namespace halcyra {
namespace {

using Command = std::optional<std::vector<std::string>>;

// These are words for the person to read. The value written to JSON is a different one: the speech
// recognition pane travels as "speech".
TEST(PrivacyPane, TitlesAreThePermissionsNames) {
    EXPECT_EQ(title(PrivacyPane::microphone), "Microphone");
    EXPECT_EQ(title(PrivacyPane::speechRecognition), "Speech Recognition");
}

// The search goes from the current desktop's own settings to the neutral mixer pavucontrol and
// then to another desktop's settings. On XFCE with gnome-control-center and pavucontrol installed
// the mixer wins; with systemsettings alone, that is opened. If nothing is installed there is no
// command.
TEST(PrivacyPane, SettingsOpenTheCurrentDesktopsSoundSettingsFirst) {
    struct Case {
        const char* name;
        // A colon-separated list in the form of XDG_CURRENT_DESKTOP. Names are tried past the
        // first: "ubuntu:GNOME" finds its settings through GNOME.
        const char* desktops;
        std::set<std::string> installed;
        // The program and then its argument, if it takes one. None means there is nothing to open,
        // which is not the same as an empty command.
        Command command;
    } cases[] = {
        {"gnome",
         "GNOME",
         {"gnome-control-center", "pavucontrol"},
         std::vector<std::string>{"gnome-control-center", "sound"}},
        {"ubuntuListsGnomeSecond",
         "ubuntu:GNOME",
         {"gnome-control-center", "systemsettings"},
         std::vector<std::string>{"gnome-control-center", "sound"}},
        {"desktopNamesIgnoreCase",
         "kde",
         {"gnome-control-center", "systemsettings"},
         std::vector<std::string>{"systemsettings", "kcm_pulseaudio"}},
        {"cinnamon",
         "X-Cinnamon",
         {"cinnamon-settings", "gnome-control-center"},
         std::vector<std::string>{"cinnamon-settings", "sound"}},
        {"programWithoutArgument",
         "MATE",
         {"mate-volume-control"},
         std::vector<std::string>{"mate-volume-control"}},
        {"ownSettingsMissingNeutralMixer",
         "GNOME",
         {"pavucontrol", "systemsettings"},
         std::vector<std::string>{"pavucontrol"}},
        {"otherDesktopPrefersNeutralMixer",
         "XFCE",
         {"gnome-control-center", "pavucontrol"},
         std::vector<std::string>{"pavucontrol"}},
        {"lastResortAnotherDesktops",
         "XFCE",
         {"systemsettings"},
         std::vector<std::string>{"systemsettings", "kcm_pulseaudio"}},
        {"noDesktopNamed",
         "",
         {"budgie-control-center"},
         std::vector<std::string>{"budgie-control-center", "sound"}},
        {"nothingInstalled", "GNOME", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Handing the lookup in makes the outcome depend on the case's own set and not on what the
        // machine running the test has installed.
        const auto isInstalled = [&](const std::string& program) {
            return c.installed.count(program) > 0;
        };
        // Neither permission has a page of its own: both lead to the sound settings.
        for (PrivacyPane pane : allPrivacyPanes) {
            EXPECT_EQ(settingsCommand(pane, c.desktops, isInstalled), c.command);
        }
    }
}

// This answer decides whether a denied speech permission stops dictation:
// DictationPermissions::nextStep ignores the speech state when it is false.
TEST(DictationEngineKind, OnlyTheRecognizerNeedsSpeechRecognition) {
    EXPECT_FALSE(needsSpeechRecognitionPermission(DictationEngineKind::speechTranscriber));
    EXPECT_FALSE(needsSpeechRecognitionPermission(DictationEngineKind::dictationTranscriber));
    EXPECT_TRUE(needsSpeechRecognitionPermission(DictationEngineKind::speechRecognizer));
}

// Goes there and back for every kind, so a kind added to the list without a working conversion
// fails here.
TEST(DictationEngineKind, TravelsAsItsRawValueInJson) {
    for (DictationEngineKind kind : allDictationEngineKinds) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        const nlohmann::json encoded = kind;
        EXPECT_EQ(encoded, std::string(rawValue(kind)));
        EXPECT_EQ(encoded.get<DictationEngineKind>(), kind);
    }
    // Text that is no raw value must throw, not turn into some default kind, and a number is
    // refused as the wrong type even if it could be an enumerator's value. The two errors differ,
    // so a caller can tell them apart.
    EXPECT_THROW(nlohmann::json("SF-speech-recognizer").get<DictationEngineKind>(),
                 nlohmann::json::out_of_range);
    EXPECT_THROW(nlohmann::json(2).get<DictationEngineKind>(), nlohmann::json::type_error);
}

// The strings are written out here and not taken from rawValue, so changing the spelling that the
// page receives fails this test.
TEST(PrivacyState, TravelsAsItsRawValueInJson) {
    EXPECT_EQ(nlohmann::json(PrivacyState::notDetermined), "not-determined");
    EXPECT_EQ(nlohmann::json(PrivacyState::authorized), "authorized");
}

}  // namespace
}  // namespace halcyra
