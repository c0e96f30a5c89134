#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/menu/MenuProject.h"
#include "core/menu/PageTheme.h"

namespace halcyra {

// The last state a page reported about itself, validated. The menu bar and the
// command model read it; the menu bridge builds it from the page's "state" messages.
//
// "Characters" below are user-perceived characters (grapheme clusters, see
// Graphemes.h).
//
// Thread affinity: none (a value).
struct PageState {
    // The project open in the page.
    struct Current {
        std::string slug;  // passes MenuProject::isSlug
        std::string name;  // MenuProject::boundedName: at most 200 characters
        bool operator==(const Current&) const = default;
    };

    static constexpr std::size_t maxPathLength = 2048;
    static constexpr std::size_t maxProjects = 500;
    static constexpr std::size_t maxNameLength = MenuProject::maxNameLength;

    std::string path;                   // begins with "/", at most 2048 characters
    std::optional<Current> project;     // none when the page has no (valid) open project
    std::vector<MenuProject> projects;  // at most 500, valid slugs, names bounded
    bool sidebarCollapsed = false;
    PageTheme theme = PageTheme::system;

    // The state a page message describes, or none when the message is rejected.
    // Rejected: anything but an object; "type" other than the text "state" (exact
    // case); "path" not a text, not beginning with "/" or longer than 2048
    // characters. Everything else degrades instead of rejecting:
    //  - "project": an object with text "slug" (passing the slug rule) and text
    //    "name" becomes the open project, its name cut by MenuProject::boundedName
    //    (200 characters, 8,192 bytes, each character to its first code points);
    //    anything else leaves none.
    //  - "projects": an array whose first 500 elements are objects; only those 500
    //    are ever looked at. Each with text "slug" (passing the slug rule) and text
    //    "name" becomes a project (name cut alike), others are skipped, duplicates
    //    stay.
    //    Not an array, or one of the first 500 not an object: empty.
    //  - "sidebarCollapsed": a Boolean, else false.
    //  - "theme": "light" or "dark", else system.
    // Other members are ignored. Texts that are not well-formed UTF-8 count as not
    // texts, so nothing read here breaks a menu label or a later JSON encoding.
    // Work is bounded: at most 500 elements, and names and paths are measured no
    // further than their limits.
    static std::optional<PageState> fromMessage(const nlohmann::json& message);

    bool operator==(const PageState&) const = default;
};

}  // namespace halcyra
