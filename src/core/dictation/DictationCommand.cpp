/*
 * Turns untyped JSON from the page into one typed command. fromBody checks the shape of the body,
 * then branches on the action and reads the fields that action uses, leaving the session and
 * locale rules to DictationRequest. A required field that is missing or invalid gives no command,
 * while a bad optional one does not reject the body.
 */
#include "core/dictation/DictationCommand.h"

#include <utility>

namespace halcyra {
namespace {

// The result points into `object` and must not outlive it. Null means the key is absent; a key
// holding JSON null gives a pointer to that null value.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* textMember(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    // The type is checked first because get_ref throws on a value that is not a string.
    if (value == nullptr || !value->is_string()) return nullptr;
    return &value->get_ref<const std::string&>();
}

}  // namespace

std::optional<DictationCommand> DictationCommand::fromBody(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    const std::string* action = textMember(body, "action");
    if (action == nullptr) return std::nullopt;

    if (*action == "status") {
        // A page that sends "locales": "yes" or 1 gets no list rather than an error:
        // the list is the expensive part and only an explicit true asks for it.
        const nlohmann::json* locales = member(body, "locales");
        const bool includeLocales =
            locales != nullptr && locales->is_boolean() && locales->get<bool>();
        return DictationCommand{
            Status{DictationRequest::localeTag(member(body, "locale")), includeLocales}};
    }
    if (*action == "start") {
        // An absent key reaches sessionID as a null pointer, so a missing and an invalid session
        // are refused by the same test below.
        auto session = DictationRequest::sessionID(member(body, "session"));
        if (!session) return std::nullopt;
        return DictationCommand{Start{DictationRequest{
            std::move(*session), DictationRequest::localeTag(member(body, "locale"))}}};
    }
    if (*action == "stop" || *action == "cancel") {
        auto session = DictationRequest::sessionID(member(body, "session"));
        if (!session) return std::nullopt;
        if (*action == "stop") return DictationCommand{Stop{std::move(*session)}};
        return DictationCommand{Cancel{std::move(*session)}};
    }
    if (*action == "openSettings") {
        const std::string* pane = textMember(body, "pane");
        if (pane == nullptr) return std::nullopt;
        // Unlike a bad locale, an unknown pane refuses the whole command, since there is no
        // default pane to open.
        const auto parsed = privacyPaneFromRawValue(*pane);
        if (!parsed) return std::nullopt;
        return DictationCommand{OpenSettings{*parsed}};
    }
    return std::nullopt;
}

nlohmann::json DictationCommand::acknowledgement() {
    return nlohmann::json{{"ok", true}};
}

}  // namespace halcyra
