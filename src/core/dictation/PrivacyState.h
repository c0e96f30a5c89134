#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halcyra {

// Whether the person has allowed one of dictation's permissions. Coded as its raw
// value in the page's status. A Linux desktop session gates neither the microphone
// nor speech recognition, so the system's own answer is always `authorized`
// (DictationAuthorization); the other cases remain for the decisions that read them.
enum class PrivacyState {
    notDetermined,  // "not-determined": not asked yet
    denied,         // "denied"
    restricted,     // "restricted": withheld by policy, not by the person
    authorized,     // "authorized"
};

inline constexpr std::array<PrivacyState, 4> allPrivacyStates{
    PrivacyState::notDetermined, PrivacyState::denied, PrivacyState::restricted,
    PrivacyState::authorized};

std::string_view rawValue(PrivacyState state);
// The case with this raw value (exact, case-sensitive), none for any other text.
std::optional<PrivacyState> privacyStateFromRawValue(std::string_view raw);

// nlohmann's conversion hook: a state travels as its raw value.
void to_json(nlohmann::json& out, PrivacyState state);

}  // namespace halcyra
