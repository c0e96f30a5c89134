#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace halcyra {

// The groups of the keyboard-shortcuts window, in the order it shows them. The
// menu bar builds its menus on its own and does not consult sections.
// Thread affinity: none (constants and pure functions).
enum class MenuSection {
    app,   // "Halcyra"
    file,  // "File"
    edit,  // "Edit"
    view,  // "View"
    go,    // "Go"
    help,  // "Help"
};

inline constexpr std::array<MenuSection, 6> allMenuSections{MenuSection::app,  MenuSection::file,
                                                            MenuSection::edit, MenuSection::view,
                                                            MenuSection::go,   MenuSection::help};

// The section's title, which is also its identity.
std::string_view rawValue(MenuSection section);
// The section whose title is exactly `text` (letter case counts); none otherwise.
std::optional<MenuSection> menuSectionFromRawValue(std::string_view text);

}  // namespace halcyra
