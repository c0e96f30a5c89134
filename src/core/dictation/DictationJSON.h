#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace halcyra {

// The writer of everything dictation sends to the page (events and the status).
// Keys are sorted, "/" is not escaped, absent fields are simply not members, and
// the text is one line with no spaces between tokens. Numbers with no fraction
// are written without one (1, not 1.0). Text that is not well-formed UTF-8 is
// written with U+FFFD in place of each bad sequence.
//
// A number that is not finite cannot be written: such a value encodes as "{}"
// (string) or an empty object (object), so that the page gets something it can
// parse rather than null or nothing.
//
// Thread affinity: none (pure functions).
class DictationJSON {
public:
    DictationJSON() = delete;

    static std::string string(const nlohmann::json& value);
    // The same encoding read back as a JSON object, for a channel's structured reply;
    // an empty object when encoding fails or the value is not an object.
    static nlohmann::json object(const nlohmann::json& value);
};

}  // namespace halcyra
