/*
 * Pins the shortcut that each menu command has and the texts a shortcut is turned into: glyphs,
 * spoken words, a GTK accelerator and a Linux label. Tables hold the expected texts as literals,
 * and one shared helper compares them, whether the shortcut was looked up from a command or built
 * in the test. On the way to Linux the modifiers change: command becomes Control, option becomes
 * Alt and control becomes Super, while shift stays Shift. Further tests look for clashes between
 * commands and check equality, hashing and the modifier lookups.
 */
#include "core/menu/MenuShortcut.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/menu/MenuCommand.h"

namespace halcyra {
namespace {

using C = MenuCommand;
using M = MenuShortcut::Modifier;

// Glyphs by escape, so that a look-alike character in the source cannot pass.
#define CONTROL "\u2303"
// The glyphs are macros, not constants, because the tables rely on adjacent string literals
// joining: OPTION COMMAND "N" is one literal only after the preprocessor has put the escapes in
// place.
#define OPTION "\u2325"
#define SHIFT "\u21e7"
#define COMMAND "\u2318"

// The expected texts of one shortcut, in the order the tables fill them in. The struct only points
// at its texts, so they must outlive it; string literals do.
struct Forms {
    const char* display;
    const char* spoken;
    const char* gtkAccelerator;
    const char* linuxLabel;
};

// Uses EXPECT and not ASSERT, so one wrong form does not hide the other three. Failures are
// reported at these lines, so a caller that loops needs a SCOPED_TRACE to tell which entry failed.
void expectForms(const MenuShortcut& shortcut, const Forms& forms) {
    EXPECT_EQ(shortcut.display(), forms.display);
    EXPECT_EQ(shortcut.spoken(), forms.spoken);
    EXPECT_EQ(shortcut.gtkAccelerator(), forms.gtkAccelerator);
    EXPECT_EQ(shortcut.linuxLabel(), forms.linuxLabel);
}

// The Linux accelerators and labels are the ones GTK 4 itself writes for them
// (gtk_accelerator_name() and gtk_accelerator_get_label()).
TEST(MenuShortcut, EveryCommandShortcutInAllItsForms) {
    // The two families of text order the modifiers differently. Glyphs and words run control,
    // option, shift, command; the Linux texts run Shift, Ctrl, Alt, Super. So option and command
    // with N reads "Option Command N" but is labelled "Ctrl+Alt+N", with the translated command
    // first.
    struct Case {
        MenuCommand command;
        char32_t key;
        std::set<M> modifiers;
        Forms forms;
    };
    const std::vector<Case> cases{
        {C::settings,
         U',',
         {M::command},
         {COMMAND ",", "Command Comma", "<Control>comma", "Ctrl+,"}},
        {C::newProject, U'n', {M::command}, {COMMAND "N", "Command N", "<Control>n", "Ctrl+N"}},
        {C::newWindow,
         U'n',
         {M::option, M::command},
         {OPTION COMMAND "N", "Option Command N", "<Control><Alt>n", "Ctrl+Alt+N"}},
        {C::newRun,
         U'r',
         {M::shift, M::command},
         {SHIFT COMMAND "R", "Shift Command R", "<Shift><Control>r", "Shift+Ctrl+R"}},
        {C::newScenario,
         U'n',
         {M::shift, M::command},
         {SHIFT COMMAND "N", "Shift Command N", "<Shift><Control>n", "Shift+Ctrl+N"}},
        {C::newExploration,
         U'e',
         {M::shift, M::command},
         {SHIFT COMMAND "E", "Shift Command E", "<Shift><Control>e", "Shift+Ctrl+E"}},
        {C::openProject, U'o', {M::command}, {COMMAND "O", "Command O", "<Control>o", "Ctrl+O"}},
        {C::uploadBuild,
         U'u',
         {M::shift, M::command},
         {SHIFT COMMAND "U", "Shift Command U", "<Shift><Control>u", "Shift+Ctrl+U"}},
        {C::closeWindow, U'w', {M::command}, {COMMAND "W", "Command W", "<Control>w", "Ctrl+W"}},
        {C::find, U'f', {M::command}, {COMMAND "F", "Command F", "<Control>f", "Ctrl+F"}},
        {C::dashboard, U'1', {M::command}, {COMMAND "1", "Command 1", "<Control>1", "Ctrl+1"}},
        {C::runs, U'2', {M::command}, {COMMAND "2", "Command 2", "<Control>2", "Ctrl+2"}},
        {C::issues, U'3', {M::command}, {COMMAND "3", "Command 3", "<Control>3", "Ctrl+3"}},
        {C::scenarios, U'4', {M::command}, {COMMAND "4", "Command 4", "<Control>4", "Ctrl+4"}},
        {C::explorations, U'5', {M::command}, {COMMAND "5", "Command 5", "<Control>5", "Ctrl+5"}},
        {C::map, U'6', {M::command}, {COMMAND "6", "Command 6", "<Control>6", "Ctrl+6"}},
        {C::toggleSidebar,
         U's',
         {M::control, M::command},
         {CONTROL COMMAND "S", "Control Command S", "<Control><Super>s", "Ctrl+Super+S"}},
        {C::reload, U'r', {M::command}, {COMMAND "R", "Command R", "<Control>r", "Ctrl+R"}},
        {C::zoomIn, U'+', {M::command}, {COMMAND "+", "Command Plus", "<Control>plus", "Ctrl++"}},
        {C::zoomOut,
         U'-',
         {M::command},
         {COMMAND "-", "Command Minus", "<Control>minus", "Ctrl+-"}},
        {C::actualSize, U'0', {M::command}, {COMMAND "0", "Command 0", "<Control>0", "Ctrl+0"}},
        {C::back,
         U'[',
         {M::command},
         {COMMAND "[", "Command Left Bracket", "<Control>bracketleft", "Ctrl+["}},
        {C::forward,
         U']',
         {M::command},
         {COMMAND "]", "Command Right Bracket", "<Control>bracketright", "Ctrl+]"}},
        {C::ask, U'j', {M::command}, {COMMAND "J", "Command J", "<Control>j", "Ctrl+J"}},
        {C::search, U'k', {M::command}, {COMMAND "K", "Command K", "<Control>k", "Ctrl+K"}},
    };
    // Collects the commands the table covers, so that the second loop can tell which ones are
    // expected to have no shortcut.
    std::set<MenuCommand> listed;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.command)));
        listed.insert(c.command);
        const auto actual = shortcut(c.command);
        // Has to be fatal, since the optional is dereferenced next. It ends the whole test, so the
        // rest of the table and the second loop are not run after such a failure.
        ASSERT_TRUE(actual.has_value());
        EXPECT_EQ(*actual, MenuShortcut(c.key, c.modifiers));
        expectForms(*actual, c.forms);
    }
    // Closes the gap the table leaves: a command that gains a shortcut without gaining a row above
    // fails here, so a new shortcut always needs its expected forms written down.
    for (const MenuCommand command : allMenuCommands) {
        if (!listed.contains(command)) {
            EXPECT_EQ(shortcut(command), std::nullopt) << rawValue(command);
        }
    }
}

// Two commands on one accelerator would leave GTK to pick one of them silently.
TEST(MenuShortcut, NoTwoCommandsShareAShortcut) {
    // Clashes are looked for twice because unequal shortcuts can still share an accelerator text.
    // Keys beyond ASCII show it: they have no accelerator name, so they all give the empty string,
    // and a second command on such a key would fail the set check.
    std::unordered_map<MenuShortcut, MenuCommand> owners;
    std::set<std::string> accelerators;
    for (const MenuCommand command : allMenuCommands) {
        const auto keys = shortcut(command);
        if (!keys) continue;
        // When the key is already present, emplace leaves the map as it was and returns the
        // existing entry, so the message names both the present command and the one that took the
        // shortcut first.
        const auto [owner, inserted] = owners.emplace(*keys, command);
        EXPECT_TRUE(inserted) << rawValue(command) << " and " << rawValue(owner->second);
        EXPECT_TRUE(accelerators.insert(keys->gtkAccelerator()).second) << keys->gtkAccelerator();
    }
}

// Modifiers behave as a set. Equal shortcuts must also hash alike, or unordered containers such as
// the owners map in the clash test would miss a duplicate.
TEST(MenuShortcut, ModifierOrderAndRepetitionCarryNoMeaning) {
    const std::vector<MenuShortcut> same{
        MenuShortcut(U's', {M::control, M::command}),
        MenuShortcut(U's', {M::command, M::control}),
        MenuShortcut(U's', {M::command, M::control, M::command}),
        MenuShortcut(U's', std::set<M>{M::control, M::command}),
    };
    for (const MenuShortcut& shortcut : same) {
        EXPECT_EQ(shortcut, same.front());
        EXPECT_EQ(std::hash<MenuShortcut>{}(shortcut), std::hash<MenuShortcut>{}(same.front()));
        expectForms(shortcut, {CONTROL COMMAND "S", "Control Command S", "<Control><Super>s",
                               "Ctrl+Super+S"});
    }
    // Guards against an equality that is too loose: first a modifier is dropped, then only the key
    // differs.
    EXPECT_NE(MenuShortcut(U's', {M::command}), same.front());
    EXPECT_NE(MenuShortcut(U'd', {M::control, M::command}), same.front());
}

TEST(MenuShortcut, FormsOfKeysAndModifierSetsNoCommandUses) {
    // These rows reach rules that the command table does not, such as no modifiers at all, keys
    // beyond ASCII and keys whose label is a word: space gives "Super+Space" and backslash
    // "Ctrl+Backslash", while a slash stays "Alt+/".
    struct Case {
        const char* name;
        MenuShortcut shortcut;
        Forms forms;
    };
    const std::vector<Case> cases{
        {"all four modifiers, given backwards",
         MenuShortcut(U'k', {M::command, M::shift, M::option, M::control}),
         {CONTROL OPTION SHIFT COMMAND "K", "Control Option Shift Command K",
          "<Shift><Control><Alt><Super>k", "Shift+Ctrl+Alt+Super+K"}},
        {"no modifiers", MenuShortcut(U'k', {}), {"K", "K", "k", "K"}},
        {"question mark",
         MenuShortcut(U'?', {M::shift, M::command}),
         {SHIFT COMMAND "?", "Shift Command Question Mark", "<Shift><Control>question",
          "Shift+Ctrl+?"}},
        // A capital letter names the same key as its small one.
        {"key stored in upper case",
         MenuShortcut(U'N', {M::command}),
         {COMMAND "N", "Command N", "<Control>n", "Ctrl+N"}},
        {"punctuation with a keysym name",
         MenuShortcut(U'/', {M::option}),
         {OPTION "/", "Option /", "<Alt>slash", "Alt+/"}},
        {"space",
         MenuShortcut(U' ', {M::control}),
         {CONTROL " ", "Control Space", "<Super>space", "Super+Space"}},
        {"backslash",
         MenuShortcut(U'\\', {M::command}),
         {COMMAND "\\", "Command \\", "<Control>backslash", "Ctrl+Backslash"}},
        // Beyond ASCII: upper-cased for display; GTK has no accelerator name for it.
        {"accented letter",
         MenuShortcut(U'\u00e9', {M::command}),
         {COMMAND "\u00c9", "Command \u00c9", "", "Ctrl+\u00c9"}},
        {"letter without an upper case",
         MenuShortcut(U'\u00df', {M::command}),
         {COMMAND "\u00df", "Command \u00df", "", "Ctrl+\u00df"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectForms(c.shortcut, c.forms);
    }
}

TEST(MenuShortcutModifier, RawValuesGlyphsAndWords) {
    // The position in the table matters: row i is compared with element i of allModifiers, so the
    // rows must stay in ascending order of raw value.
    struct Case {
        M modifier;
        int rawValue;
        const char* glyph;
        const char* spoken;
    };
    const std::vector<Case> cases{
        {M::control, 0, CONTROL, "Control"},
        {M::option, 1, OPTION, "Option"},
        {M::shift, 2, SHIFT, "Shift"},
        {M::command, 3, COMMAND, "Command"},
    };
    // Fatal because the loop uses one index for both lists; with differing sizes it could read
    // past the end of allModifiers.
    ASSERT_EQ(MenuShortcut::allModifiers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.spoken);
        EXPECT_EQ(MenuShortcut::allModifiers[i], c.modifier);
        EXPECT_EQ(rawValue(c.modifier), c.rawValue);
        EXPECT_EQ(modifierFromRawValue(c.rawValue), c.modifier);
        EXPECT_EQ(glyph(c.modifier), c.glyph);
        EXPECT_EQ(spoken(c.modifier), c.spoken);
        // Ascending order is what lets a std::set of modifiers iterate as control, option, shift,
        // command, the same order the glyphs are expected in. The first row has no predecessor to
        // compare with.
        if (i > 0) {
            EXPECT_LT(cases[i - 1].modifier, c.modifier);
        }
    }
    // Raw values run from 0 to 3, so -1 and 4 are the nearest values on either side. They must
    // give an empty optional and not a modifier out of range.
    for (const int outside : {-1, 4, 100}) {
        EXPECT_EQ(modifierFromRawValue(outside), std::nullopt) << outside;
    }
}

}  // namespace
}  // namespace halcyra
