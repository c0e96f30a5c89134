/*
 * Gives each shortcuts-window section its title and finds a section by title; the search compares
 * against rawValue over allMenuSections, so a section missing from that array is not found.
 */
#include "core/menu/MenuSection.h"

namespace halcyra {

std::string_view rawValue(MenuSection section) {
    switch (section) {
        case MenuSection::app:
            return "Halcyra";
        case MenuSection::file:
            return "File";
        case MenuSection::edit:
            return "Edit";
        case MenuSection::view:
            return "View";
        case MenuSection::go:
            return "Go";
        case MenuSection::help:
            return "Help";
    }
    // Reached only by a value outside the enumerators.
    return "Halcyra";
}

std::optional<MenuSection> menuSectionFromRawValue(std::string_view text) {
    for (const MenuSection section : allMenuSections) {
        if (rawValue(section) == text) return section;
    }
    return std::nullopt;
}

}  // namespace halcyra
