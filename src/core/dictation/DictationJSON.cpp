#include "core/dictation/DictationJSON.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace halcyra {
namespace {

// Integers of this size or less are exact as doubles; beyond it a double's integral
// value says nothing about the number the sender meant.
constexpr double kLargestExactInteger = 9007199254740992.0;  // 2^53

// The value as it will be written: every finite whole number as an integer, so that
// a level of 1 reads the same whether it was computed or given (1, never 1.0); none
// when a number is not finite, which JSON cannot express.
std::optional<nlohmann::json> writable(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [key, member] : value.items()) {
                auto written = writable(member);
                if (!written) return std::nullopt;
                object[key] = std::move(*written);
            }
            return object;
        }
        case nlohmann::json::value_t::array: {
            nlohmann::json array = nlohmann::json::array();
            for (const auto& element : value) {
                auto written = writable(element);
                if (!written) return std::nullopt;
                array.push_back(std::move(*written));
            }
            return array;
        }
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number)) return std::nullopt;
            if (number == std::trunc(number) && std::fabs(number) <= kLargestExactInteger) {
                return nlohmann::json(static_cast<std::int64_t>(number));
            }
            return value;
        }
        default:
            return value;
    }
}

std::optional<std::string> encoded(const nlohmann::json& value) {
    const auto written = writable(value);
    if (!written) return std::nullopt;
    // nlohmann's objects are ordered by key bytes and it never escapes "/"; the
    // compact form has no spaces. Replacing bad UTF-8 keeps an event whose text came
    // from outside from being lost altogether.
    return written->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string DictationJSON::string(const nlohmann::json& value) {
    return encoded(value).value_or("{}");
}

nlohmann::json DictationJSON::object(const nlohmann::json& value) {
    const auto text = encoded(value);
    if (!text) return nlohmann::json::object();
    // Read back what was written, so that the reply holds exactly what the text
    // form would have carried (repaired text included).
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

}  // namespace halcyra
