#include "core/menu/PageState.h"

#include <algorithm>

#include "core/base/Graphemes.h"
#include "core/base/Utf8.h"

namespace halcyra {
namespace {

// The member's text, or none when it is missing or not text. Ill-formed UTF-8 is
// refused here once so that no later step has to think about it: GTK rejects such
// labels and the JSON encoder throws on them.
const std::string* textMember(const nlohmann::json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return nullptr;
    const auto& text = member->get_ref<const std::string&>();
    return isValidUtf8(text) ? &text : nullptr;
}

// A project object with a valid slug and a text name, the name cut; else none.
std::optional<MenuProject> projectFrom(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const std::string* slug = textMember(value, "slug");
    const std::string* name = textMember(value, "name");
    if (slug == nullptr || name == nullptr || !MenuProject::isSlug(*slug)) return std::nullopt;
    return MenuProject{*slug, MenuProject::boundedName(*name)};
}

std::vector<MenuProject> projectsFrom(const nlohmann::json& message) {
    const auto member = message.find("projects");
    if (member == message.end() || !member->is_array()) return {};
    // Only the examined prefix is held to the "array of objects" shape: checking the
    // whole array would walk an arbitrarily long page-supplied list, which the cap is
    // there to prevent.
    const auto examined = std::min(member->size(), PageState::maxProjects);
    const auto first = member->begin();
    const auto last = first + static_cast<std::ptrdiff_t>(examined);
    if (!std::all_of(first, last, [](const nlohmann::json& e) { return e.is_object(); })) {
        return {};
    }
    std::vector<MenuProject> projects;
    projects.reserve(examined);
    for (auto element = first; element != last; ++element) {
        if (auto project = projectFrom(*element)) projects.push_back(std::move(*project));
    }
    return projects;
}

}  // namespace

std::optional<PageState> PageState::fromMessage(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;

    const std::string* type = textMember(message, "type");
    if (type == nullptr || *type != "state") return std::nullopt;

    const std::string* path = textMember(message, "path");
    if (path == nullptr || path->empty() || path->front() != '/' ||
        !hasAtMostGraphemes(*path, maxPathLength)) {
        return std::nullopt;
    }

    PageState state;
    state.path = *path;

    if (const auto project = message.find("project"); project != message.end()) {
        if (auto parsed = projectFrom(*project)) {
            state.project = Current{std::move(parsed->slug), std::move(parsed->name)};
        }
    }

    state.projects = projectsFrom(message);

    if (const auto collapsed = message.find("sidebarCollapsed");
        collapsed != message.end() && collapsed->is_boolean()) {
        state.sidebarCollapsed = collapsed->get<bool>();
    }

    // Only the two explicit appearances count; "system" and every other value mean
    // the same thing, so an unknown future theme falls back instead of rejecting.
    if (const std::string* theme = textMember(message, "theme")) {
        if (*theme == "dark") {
            state.theme = PageTheme::dark;
        } else if (*theme == "light") {
            state.theme = PageTheme::light;
        }
    }

    return state;
}

}  // namespace halcyra
