/*
 * Maps permission states to text and back, with the switch in `rawValue` as the single table: the
 * reverse lookup and the JSON hook both go through it.
 */
#include "core/dictation/PrivacyState.h"

#include <string>

#include <nlohmann/json.hpp>

namespace halcyra {

std::string_view rawValue(PrivacyState state) {
    switch (state) {
        case PrivacyState::notDetermined:
            return "not-determined";
        case PrivacyState::denied:
            return "denied";
        case PrivacyState::restricted:
            return "restricted";
        case PrivacyState::authorized:
            return "authorized";
    }
    // Reached only by a value outside the enumeration, which then reads as a refusal.
    return "denied";
}

std::optional<PrivacyState> privacyStateFromRawValue(std::string_view raw) {
    for (const PrivacyState state : allPrivacyStates) {
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& out, PrivacyState state) {
    out = std::string(rawValue(state));
}

}  // namespace halcyra
