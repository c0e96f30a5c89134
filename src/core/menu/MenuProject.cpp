#include "core/menu/MenuProject.h"

#include "core/base/Graphemes.h"

namespace halcyra {

bool MenuProject::isSlug(std::string_view text) {
    if (text.empty() || text.size() > maxSlugLength) return false;
    for (const char c : text) {
        // Spelled out rather than std::isalnum, whose answer depends on the locale.
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::string MenuProject::boundedName(std::string_view name) {
    return cutForDisplay(name, maxNameLength, maxNameBytes);
}

}  // namespace halcyra

std::size_t std::hash<halcyra::MenuProject>::operator()(
    const halcyra::MenuProject& project) const noexcept {
    const std::hash<std::string> hashText;
    std::size_t seed = hashText(project.slug);
    // The usual golden-ratio mix: order matters, so {a, b} and {b, a} differ.
    seed ^= hashText(project.name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
