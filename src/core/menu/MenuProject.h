#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace halcyra {

// One project as the page lists it. Building one validates nothing; whoever reads
// projects from the page or from storage checks the slug (isSlug) first.
//
// Coded form (inside the recent projects' stored data): {"slug": ..., "name": ...},
// written in that order.
//
// Thread affinity: none (a value).
struct MenuProject {
    std::string slug;  // the project's identifier in the page, and this value's identity
    std::string name;  // its display name

    static constexpr std::size_t maxSlugLength = 120;
    // A name as menus show and defaults store it: at most 200 characters (grapheme
    // clusters) and 8,192 bytes, room for 200 of the longest emoji sequences.
    static constexpr std::size_t maxNameLength = 200;
    static constexpr std::size_t maxNameBytes = 8192;

    const std::string& id() const { return slug; }

    // The slug rule: 1 to 120 characters, each an ASCII letter or digit, ".", "_"
    // or "-". Being ASCII, a slug's bytes and characters coincide.
    static bool isSlug(std::string_view text);

    // A name from the page or from storage cut to the name limits, each character
    // also cut to its first code points (see cutForDisplay in Graphemes.h), so that
    // no name can stall the menus that show it.
    static std::string boundedName(std::string_view name);

    bool operator==(const MenuProject&) const = default;
};

}  // namespace halcyra

// Hashes the slug, then the name, so that two projects are interchangeable as keys
// exactly when they are equal.
template <>
struct std::hash<halcyra::MenuProject> {
    std::size_t operator()(const halcyra::MenuProject& project) const noexcept;
};
