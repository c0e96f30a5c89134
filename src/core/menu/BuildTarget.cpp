#include "core/menu/BuildTarget.h"

#include <algorithm>

#include "core/base/Graphemes.h"
#include "core/base/Utf8.h"

namespace halcyra {
namespace {

// Ill-formed UTF-8 is refused here, as in the page state: a dialog cannot show it.
const std::string* textMember(const nlohmann::json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return nullptr;
    const auto& text = member->get_ref<const std::string&>();
    return isValidUtf8(text) ? &text : nullptr;
}

bool answeredOk(const nlohmann::json& answer) {
    const auto ok = answer.find("ok");
    return ok != answer.end() && ok->is_boolean() && ok->get<bool>();
}

std::vector<BuildTarget> targetsFrom(const nlohmann::json& answer) {
    const auto member = answer.find("targets");
    if (member == answer.end() || !member->is_array()) return {};
    // A list with a stray non-object is taken as malformed as a whole rather than
    // partly trusted: the page sends objects only, so anything else means the
    // answer is not the one we asked for.
    if (!std::all_of(member->begin(), member->end(),
                     [](const nlohmann::json& e) { return e.is_object(); })) {
        return {};
    }
    std::vector<BuildTarget> targets;
    for (const auto& element : *member) {
        const std::string* id = textMember(element, "id");
        const std::string* kind = textMember(element, "kind");
        if (id == nullptr || kind == nullptr) continue;
        const std::string* label = textMember(element, "label");
        targets.push_back(
            BuildTarget{*id, *kind,
                        cutForDisplay(label != nullptr ? *label : *kind,
                                      BuildTarget::maxLabelLength, BuildTarget::maxLabelBytes)});
    }
    return targets;
}

std::optional<std::string> platformsPathFrom(const nlohmann::json& answer) {
    const std::string* href = textMember(answer, "platformsHref");
    if (href == nullptr || href->empty() || href->front() != '/') return std::nullopt;
    if (href->size() > 1 && ((*href)[1] == '/' || (*href)[1] == '\\')) return std::nullopt;
    return *href;
}

}  // namespace

BuildTarget::List BuildTarget::list(const std::optional<nlohmann::json>& answer) {
    if (answer.has_value() && answer->is_object()) {
        if (answeredOk(*answer)) {
            return List{targetsFrom(*answer), platformsPathFrom(*answer), std::nullopt};
        }
        if (const std::string* error = textMember(*answer, "error")) {
            return List{
                {},
                std::nullopt,
                cutForDisplay(*error, BuildTarget::maxErrorLength, BuildTarget::maxErrorBytes)};
        }
    }
    return List{{}, std::nullopt, "The page did not answer."};
}

}  // namespace halcyra
