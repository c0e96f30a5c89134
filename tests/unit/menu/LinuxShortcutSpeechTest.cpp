/*
 * Checks that a menu shortcut is spoken as its modifiers in a fixed order, Shift, Control, Alt,
 * Super, followed by the name of the key, first for shortcuts looked up from commands and then for
 * ones built by hand.
 */
#include "core/menu/LinuxShortcutSpeech.h"

#include <gtest/gtest.h>

#include "core/menu/MenuCommand.h"

namespace halcyra {
namespace {

using C = MenuCommand;
using M = MenuShortcut::Modifier;

struct Case {
    C command;
    const char* spoken;
};

// One command per modifier combination and per kind of key word (letter, digit,
// punctuation with a one- and a two-word name).
TEST(LinuxShortcutSpeech, SpeaksTheLinuxModifiersInTheLabelsOrder) {
    const Case cases[] = {
        {C::newRun, "Shift Control R"},    {C::settings, "Control Comma"},
        {C::newWindow, "Control Alt N"},   {C::toggleSidebar, "Control Super S"},
        {C::back, "Control Left Bracket"}, {C::zoomIn, "Control Plus"},
        {C::dashboard, "Control 1"},       {C::uploadBuild, "Shift Control U"},
    };
    for (const auto& [command, expected] : cases) {
        // The qualified name is needed because the new variable already hides the function of the
        // same name in its own initializer.
        const auto shortcut = halcyra::shortcut(command);
        // ASSERT leaves the test here, before an empty optional could be dereferenced below.
        ASSERT_TRUE(shortcut.has_value()) << rawValue(command);
        EXPECT_EQ(linuxSpoken(*shortcut), expected) << rawValue(command);
    }
}

TEST(LinuxShortcutSpeech, AllFourModifiersAndAKeyWithoutModifiers) {
    // The modifiers are listed in another order than they are spoken, so the order cannot come
    // from the call.
    EXPECT_EQ(linuxSpoken(MenuShortcut(U'?', {M::command, M::control, M::shift, M::option})),
              "Shift Control Alt Super Question Mark");
    EXPECT_EQ(linuxSpoken(MenuShortcut(U'n', {})), "N");
    EXPECT_EQ(linuxSpoken(MenuShortcut(U' ', {M::option})), "Alt Space");
}

}  // namespace
}  // namespace halcyra
