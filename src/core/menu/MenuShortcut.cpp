#include "core/menu/MenuShortcut.h"

#include <glib.h>

namespace halcyra {
namespace {

std::string utf8(char32_t character) {
    char buffer[6];
    const gint length = g_unichar_to_utf8(static_cast<gunichar>(character), buffer);
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string upperCase(char32_t key) {
    return utf8(static_cast<char32_t>(g_unichar_toupper(static_cast<gunichar>(key))));
}

std::string_view spokenKey(char32_t key) {
    switch (key) {
        case U'[':
            return "Left Bracket";
        case U']':
            return "Right Bracket";
        case U'+':
            return "Plus";
        case U'-':
            return "Minus";
        case U',':
            return "Comma";
        case U'?':
            return "Question Mark";
        case U' ':
            // Otherwise a screen reader would have nothing to read for the key.
            return "Space";
        default:
            return {};
    }
}

// X keysym names of the printable ASCII punctuation, the names GDK reads in
// accelerators. Letters and digits are their own names.
struct Keysym {
    char32_t key;
    std::string_view name;
};
// clang-format off
constexpr std::array<Keysym, 33> punctuationKeysyms{{
    {U' ', "space"}, {U'!', "exclam"}, {U'"', "quotedbl"}, {U'#', "numbersign"},
    {U'$', "dollar"}, {U'%', "percent"}, {U'&', "ampersand"}, {U'\'', "apostrophe"},
    {U'(', "parenleft"}, {U')', "parenright"}, {U'*', "asterisk"}, {U'+', "plus"},
    {U',', "comma"}, {U'-', "minus"}, {U'.', "period"}, {U'/', "slash"},
    {U':', "colon"}, {U';', "semicolon"}, {U'<', "less"}, {U'=', "equal"},
    {U'>', "greater"}, {U'?', "question"}, {U'@', "at"}, {U'[', "bracketleft"},
    {U'\\', "backslash"}, {U']', "bracketright"}, {U'^', "asciicircum"}, {U'_', "underscore"},
    {U'`', "grave"}, {U'{', "braceleft"}, {U'|', "bar"}, {U'}', "braceright"},
    {U'~', "asciitilde"},
}};
// clang-format on

std::string keysymName(char32_t key) {
    // GTK names letter accelerators by the unshifted key; "<Control>R" would ask for
    // a capital R, which no key sends without Shift.
    if (key >= U'A' && key <= U'Z') return std::string(1, static_cast<char>(key - U'A' + U'a'));
    if ((key >= U'a' && key <= U'z') || (key >= U'0' && key <= U'9')) {
        return std::string(1, static_cast<char>(key));
    }
    for (const Keysym& keysym : punctuationKeysyms) {
        if (keysym.key == key) return std::string(keysym.name);
    }
    return {};
}

// The modifiers as Linux names them, in the order GTK writes them: Shift, Ctrl,
// Alt, Super. The command key takes Ctrl's place, as Linux
// applications put their primary shortcuts on Ctrl.
struct LinuxModifier {
    MenuShortcut::Modifier modifier;
    std::string_view accelerator;
    std::string_view label;
};
constexpr std::array<LinuxModifier, 4> linuxModifiers{{
    {MenuShortcut::Modifier::shift, "<Shift>", "Shift"},
    {MenuShortcut::Modifier::command, "<Control>", "Ctrl"},
    {MenuShortcut::Modifier::option, "<Alt>", "Alt"},
    {MenuShortcut::Modifier::control, "<Super>", "Super"},
}};

}  // namespace

MenuShortcut::MenuShortcut(char32_t key, std::initializer_list<Modifier> modifiers)
    : key_(key), modifiers_(modifiers) {}

MenuShortcut::MenuShortcut(char32_t key, std::set<Modifier> modifiers)
    : key_(key), modifiers_(std::move(modifiers)) {}

std::string MenuShortcut::display() const {
    std::string text;
    // std::set iterates in raw-value order, which is the glyph order wanted.
    for (const Modifier modifier : modifiers_) text += glyph(modifier);
    return text + upperCase(key_);
}

std::string MenuShortcut::spoken() const {
    std::string text;
    for (const Modifier modifier : modifiers_) {
        text += halcyra::spoken(modifier);
        text += ' ';
    }
    const std::string_view word = spokenKey(key_);
    return word.empty() ? text + upperCase(key_) : text + std::string(word);
}

std::string MenuShortcut::gtkAccelerator() const {
    const std::string name = keysymName(key_);
    if (name.empty()) return {};
    std::string text;
    for (const auto& entry : linuxModifiers) {
        if (modifiers_.contains(entry.modifier)) text += entry.accelerator;
    }
    return text + name;
}

std::string MenuShortcut::linuxLabel() const {
    std::string text;
    for (const auto& entry : linuxModifiers) {
        if (modifiers_.contains(entry.modifier)) {
            text += entry.label;
            text += '+';
        }
    }
    // Spelled out where the character alone would be invisible or read as a separator.
    if (key_ == U' ') return text + "Space";
    if (key_ == U'\\') return text + "Backslash";
    return text + upperCase(key_);
}

std::optional<MenuShortcut::Modifier> modifierFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<MenuShortcut::Modifier>(rawValue);
}

int rawValue(MenuShortcut::Modifier modifier) {
    return static_cast<int>(modifier);
}

std::string_view glyph(MenuShortcut::Modifier modifier) {
    switch (modifier) {
        case MenuShortcut::Modifier::control:
            return "⌃";
        case MenuShortcut::Modifier::option:
            return "⌥";
        case MenuShortcut::Modifier::shift:
            return "⇧";
        case MenuShortcut::Modifier::command:
            return "⌘";
    }
    return "";
}

std::string_view spoken(MenuShortcut::Modifier modifier) {
    switch (modifier) {
        case MenuShortcut::Modifier::control:
            return "Control";
        case MenuShortcut::Modifier::option:
            return "Option";
        case MenuShortcut::Modifier::shift:
            return "Shift";
        case MenuShortcut::Modifier::command:
            return "Command";
    }
    return "";
}

}  // namespace halcyra
