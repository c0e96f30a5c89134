/*
 * Checks the session identifier and locale tag a page supplies, giving back an owned copy or none.
 * The JSON overloads only unwrap a string and pass it to the text overloads, so both routes apply
 * the same rules. A session is taken as it stands, while a locale is trimmed before it is checked.
 */
#include "core/dictation/DictationRequest.h"

#include <algorithm>

namespace halcyra {
namespace {

// Identifiers and tags travel into log lines and back to the page; keeping them to
// this plain alphabet means neither ever needs escaping or can spoof a log line.
bool isIdentifierCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// True for empty text, so callers must check the length themselves.
bool isIdentifier(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isIdentifierCharacter);
}

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

bool isSystem(std::string_view text) {
    constexpr std::string_view system = "system";
    // Sizes are compared first because std::equal gets no end for "system" and would read past it
    // on longer text.
    return text.size() == system.size() &&
           std::equal(text.begin(), text.end(), system.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

}  // namespace

std::optional<std::string> DictationRequest::sessionID(std::string_view value) {
    if (value.empty() || value.size() > maxSessionLength || !isIdentifier(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> DictationRequest::sessionID(const nlohmann::json* value) {
    // The type test must precede get_ref, which throws when the value is not a string.
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return sessionID(value->get_ref<const std::string&>());
}

std::optional<std::string> DictationRequest::localeTag(std::string_view value) {
    while (!value.empty() && isSpaceOrTab(value.front())) value.remove_prefix(1);
    while (!value.empty() && isSpaceOrTab(value.back())) value.remove_suffix(1);
    // The length is measured after trimming: " e " has three characters but counts as one and is
    // refused.
    if (value.size() < minLocaleLength || value.size() > maxLocaleLength || !isIdentifier(value) ||
        isSystem(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> DictationRequest::localeTag(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return localeTag(value->get_ref<const std::string&>());
}

}  // namespace halcyra
