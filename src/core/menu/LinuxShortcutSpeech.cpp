#include "core/menu/LinuxShortcutSpeech.h"

#include <array>
#include <string_view>

namespace halcyra {
namespace {

struct SpokenModifier {
    MenuShortcut::Modifier modifier;
    std::string_view word;
};

// The order linuxLabel() writes them in, so that the words follow what is shown.
constexpr std::array<SpokenModifier, 4> linuxOrder{{
    {MenuShortcut::Modifier::shift, "Shift"},
    {MenuShortcut::Modifier::command, "Control"},
    {MenuShortcut::Modifier::option, "Alt"},
    {MenuShortcut::Modifier::control, "Super"},
}};

}  // namespace

std::string linuxSpoken(const MenuShortcut& shortcut) {
    // spoken() is the model's modifier words, one space after each, then the key's
    // word; the key's word is what follows them.
    std::size_t modelPrefix = 0;
    for (const auto modifier : shortcut.modifiers()) modelPrefix += spoken(modifier).size() + 1;
    const std::string modelSpoken = shortcut.spoken();
    std::string text;
    for (const auto& entry : linuxOrder) {
        if (shortcut.modifiers().contains(entry.modifier)) {
            text += entry.word;
            text += ' ';
        }
    }
    return text + modelSpoken.substr(modelPrefix);
}

}  // namespace halcyra
