#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace halcyra {

// A menu command's keyboard shortcut: one key and a set of modifier keys.
//
// The modifiers are the four of the command model (control, option, shift,
// command) with their glyph and spoken forms; on Linux they are pressed as Super,
// Alt, Shift and Ctrl respectively, which is what gtkAccelerator() and
// linuxLabel() give. Two shortcuts are equal when their keys and modifier sets are equal.
// Thread affinity: none (immutable value).
class MenuShortcut {
public:
    // Ordered by raw value, which is also the order every form lists them in.
    enum class Modifier {
        control = 0,  // ⌃, Super on Linux
        option = 1,   // ⌥, Alt on Linux
        shift = 2,    // ⇧, Shift
        command = 3,  // ⌘, Ctrl on Linux
    };
    static constexpr std::array<Modifier, 4> allModifiers{Modifier::control, Modifier::option,
                                                          Modifier::shift, Modifier::command};

    // `key` is one Unicode character, by convention in lower case for letters.
    // The modifiers form a set: their order and any repetition carry no meaning.
    MenuShortcut(char32_t key, std::initializer_list<Modifier> modifiers);
    MenuShortcut(char32_t key, std::set<Modifier> modifiers);

    char32_t key() const { return key_; }
    const std::set<Modifier>& modifiers() const { return modifiers_; }

    // The modifier glyphs in the order ⌃ ⌥ ⇧ ⌘, then the key in upper case (a key
    // without an upper case stays as it is), with nothing between: "⇧⌘N", "⌘,".
    std::string display() const;
    // The accessibility label: the modifiers' words in the same order, then the
    // key's word ("Comma", "Left Bracket", "Space", ... or the key in upper case),
    // joined with one space: "Shift Command R".
    std::string spoken() const;
    // The accelerator as gtk_accelerator_parse() reads it and gtk_accelerator_name()
    // writes it: "<Shift><Control>r", "<Control>comma". Empty when the key is not a
    // printable ASCII character, for which GTK has no accelerator name.
    std::string gtkAccelerator() const;
    // The label Linux menus show, as gtk_accelerator_get_label() writes it:
    // "Shift+Ctrl+R", "Ctrl+,", "Ctrl+Super+S".
    std::string linuxLabel() const;

    friend bool operator==(const MenuShortcut&, const MenuShortcut&) = default;

private:
    char32_t key_;
    std::set<Modifier> modifiers_;
};

// The modifier with that raw value (0 to 3); none for any other number.
std::optional<MenuShortcut::Modifier> modifierFromRawValue(int rawValue);
int rawValue(MenuShortcut::Modifier modifier);
// "⌃", "⌥", "⇧" or "⌘".
std::string_view glyph(MenuShortcut::Modifier modifier);
// "Control", "Option", "Shift" or "Command".
std::string_view spoken(MenuShortcut::Modifier modifier);

}  // namespace halcyra

template <>
struct std::hash<halcyra::MenuShortcut> {
    std::size_t operator()(const halcyra::MenuShortcut& shortcut) const noexcept {
        std::size_t seed = std::hash<char32_t>{}(shortcut.key());
        for (const auto modifier : shortcut.modifiers()) {
            seed = seed * 31 + static_cast<std::size_t>(modifier) + 1;
        }
        return seed;
    }
};
