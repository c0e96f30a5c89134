#pragma once

#include <string>

#include "core/menu/MenuShortcut.h"

namespace halcyra {

// What a screen reader should say for a shortcut as Linux shows it (linuxLabel()):
// the modifiers in the label's order with the words of the keys pressed on Linux
// (Shift, Control, Alt, Super), then the key's word from spoken(), joined with one
// space: "Shift Control R" for the label "Shift+Ctrl+R", "Control Comma" for "Ctrl+,".
// spoken() keeps the command model's own words, which name keys a Linux keyboard
// does not have.
// Thread affinity: none (pure).
std::string linuxSpoken(const MenuShortcut& shortcut);

}  // namespace halcyra
