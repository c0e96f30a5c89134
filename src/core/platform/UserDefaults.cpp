/*
 * Converts the JSON that value() answers into a bool, number or text, checking its type before
 * each get so that a mismatch yields false or none instead of an exception.
 */
#include "core/platform/UserDefaults.h"

#include <algorithm>
#include <cctype>

namespace halcyra {

bool UserDefaults::boolValue(const std::string& key) const {
    const auto v = value(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    if (v->is_string()) {
        std::string text = v->get<std::string>();
        // Taking unsigned char matters: std::tolower is undefined for negative arguments other
        // than EOF, which non-ASCII bytes can become.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text == "yes" || text == "true" || text == "1";
    }
    return false;
}

std::optional<double> UserDefaults::doubleValue(const std::string& key) const {
    const auto v = value(key);
    // Text is not parsed: 12 gives 12.0, but "12" gives none.
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
    const auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace halcyra
