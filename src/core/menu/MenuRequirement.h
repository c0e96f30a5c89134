#pragma once

#include <array>
#include <string_view>

namespace halcyra {

// What a menu command needs before it can run, from least to most. The enabling
// rule (isEnabled in MenuCommand.h) reads it for every command it has no rule
// of its own for.
// Thread affinity: none (constants and pure functions).
enum class MenuRequirement {
    nothing,  // always available
    window,   // a page window is current
    page,     // the current page has reported its state (or a fallback page can be loaded)
    project,  // the reported state has an open project
};

inline constexpr std::array<MenuRequirement, 4> allMenuRequirements{
    MenuRequirement::nothing, MenuRequirement::window, MenuRequirement::page,
    MenuRequirement::project};

// The case name, for logs and test output.
constexpr std::string_view toString(MenuRequirement requirement) {
    switch (requirement) {
        case MenuRequirement::nothing:
            return "nothing";
        case MenuRequirement::window:
            return "window";
        case MenuRequirement::page:
            return "page";
        case MenuRequirement::project:
            return "project";
    }
    return "nothing";
}

}  // namespace halcyra
