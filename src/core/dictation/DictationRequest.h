#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyra {

// What the page asks for when it starts a session: its own name for the session
// and, optionally, the language to listen for.
//
// Thread affinity: none (a value).
struct DictationRequest {
    static constexpr std::size_t maxSessionLength = 64;
    static constexpr std::size_t minLocaleLength = 2;
    static constexpr std::size_t maxLocaleLength = 35;

    std::string session;                // passes sessionID
    std::optional<std::string> locale;  // passes localeTag; none: the system's choice

    // The session identifier `value` holds, unchanged: text of 1 to 64 characters,
    // each an ASCII letter, an ASCII digit, "-" or "_". Anything else (nothing, other
    // JSON types, a space anywhere) gives none.
    static std::optional<std::string> sessionID(std::string_view value);
    static std::optional<std::string> sessionID(const nlohmann::json* value);

    // The locale tag `value` holds: text that, trimmed of spaces and tabs at both
    // ends, has 2 to 35 characters, each an ASCII letter, an ASCII digit, "-" or "_",
    // and is not "system" in any letter case. The trimmed text, case kept, is the tag;
    // anything else gives none, meaning the system chooses.
    static std::optional<std::string> localeTag(std::string_view value);
    static std::optional<std::string> localeTag(const nlohmann::json* value);

    bool operator==(const DictationRequest&) const = default;
};

}  // namespace halcyra
