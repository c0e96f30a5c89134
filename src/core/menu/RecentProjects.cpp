#include "core/menu/RecentProjects.h"

#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/base/Graphemes.h"
#include "core/base/Utf8.h"
#include "core/menu/PageState.h"
#include "core/platform/UserDefaults.h"

namespace halcyra {
namespace {

void cutToLimit(std::vector<MenuProject>& entries) {
    if (entries.size() > RecentProjects::limit) entries.resize(RecentProjects::limit);
}

// ordered_json keeps the members in the order written ("slug" before "name"), which
// the plain json type would sort away.
nlohmann::ordered_json codedForm(const std::vector<MenuProject>& entries) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& entry : entries) {
        nlohmann::ordered_json object;
        object["slug"] = entry.slug;
        object["name"] = entry.name;
        array.push_back(std::move(object));
    }
    nlohmann::ordered_json coded;
    coded["entries"] = std::move(array);
    return coded;
}

const std::string* textMember(const nlohmann::json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return nullptr;
    const auto& text = member->get_ref<const std::string&>();
    return isValidUtf8(text) ? &text : nullptr;
}

// A name as stored, except that one stored whole by an older version could stall
// the menus at every launch: it is held to the name's byte limit and each of its
// characters to its first code points, without the page's character cut.
std::string storedName(const nlohmann::json& entry) {
    return cutForDisplay(*textMember(entry, "name"), std::numeric_limits<std::size_t>::max(),
                         MenuProject::maxNameBytes);
}

}  // namespace

RecentProjects::RecentProjects(std::vector<MenuProject> entries) : entries_(std::move(entries)) {
    cutToLimit(entries_);
}

RecentProjects RecentProjects::recording(const MenuProject& project) const {
    std::vector<MenuProject> next;
    next.reserve(limit);
    next.push_back(project);
    for (const auto& entry : entries_) {
        if (next.size() == limit) break;
        if (entry.slug != project.slug) next.push_back(entry);
    }
    return RecentProjects(std::move(next));
}

RecentProjects RecentProjects::pruned(const std::vector<MenuProject>& pageProjects) const {
    if (pageProjects.empty()) return *this;
    std::unordered_map<std::string_view, std::string_view> names;
    names.reserve(pageProjects.size());
    for (const auto& project : pageProjects) {
        names.try_emplace(project.slug, project.name);  // the first listing wins
    }
    std::vector<MenuProject> kept;
    for (const auto& entry : entries_) {
        if (const auto found = names.find(entry.slug); found != names.end()) {
            kept.push_back(MenuProject{entry.slug, std::string(found->second)});
        }
    }
    return RecentProjects(std::move(kept));
}

RecentProjects RecentProjects::updated(const PageState& state) const {
    RecentProjects next = pruned(state.projects);
    if (state.project) next = next.recording(MenuProject{state.project->slug, state.project->name});
    return next;
}

std::optional<std::string> RecentProjects::encoded() const {
    try {
        return codedForm(entries_).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

RecentProjects RecentProjects::decoded(std::optional<std::string_view> bytes) {
    if (!bytes) return {};
    // The parser refuses ill-formed UTF-8, so every name read back can be encoded again.
    auto coded = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr,
                                       /*allow_exceptions=*/false);
    if (coded.is_discarded()) return {};
    return decodedValue(coded);
}

RecentProjects RecentProjects::decodedValue(const nlohmann::json& coded) {
    if (!coded.is_object()) return {};
    const auto array = coded.find("entries");
    if (array == coded.end() || !array->is_array()) return {};
    // The whole value is checked before anything is kept: a stored list with one
    // malformed entry is not trusted for the rest either.
    for (const auto& entry : *array) {
        if (!entry.is_object() || textMember(entry, "slug") == nullptr ||
            textMember(entry, "name") == nullptr) {
            return {};
        }
    }
    std::vector<MenuProject> entries;
    for (const auto& entry : *array) {
        if (entries.size() == limit) break;
        const std::string& slug = *textMember(entry, "slug");
        if (MenuProject::isSlug(slug)) entries.push_back(MenuProject{slug, storedName(entry)});
    }
    return RecentProjects(std::move(entries));
}

RecentProjects RecentProjects::load(const UserDefaults& defaults) {
    const auto stored = defaults.value(defaultsKey);
    if (!stored) return {};
    if (stored->is_string())
        return decoded(std::string_view(stored->get_ref<const std::string&>()));
    return decodedValue(*stored);
}

bool RecentProjects::store(UserDefaults& defaults) const {
    const auto bytes = encoded();
    if (!bytes) {
        defaults.remove(defaultsKey);
        return false;
    }
    // Stored as a JSON object rather than as the bytes in a text, so the defaults file
    // stays readable; load accepts both.
    return defaults.set(defaultsKey, nlohmann::json::parse(*bytes));
}

}  // namespace halcyra
