#include "core/supervision/FirstPort.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace halcyra {

namespace {

// Hand-written rather than std::from_chars or strtoll: those accept neither a "+"
// (from_chars) nor reject leading blanks (strtoll), and the accepted forms are fixed.
std::optional<std::int64_t> decimalInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulated as a negative number, whose range is one larger, so that the
    // smallest int64 reads too.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        if (value < (lowest + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

}  // namespace

int firstPort(const EnvironmentMap& environment) {
    const auto it = environment.find("HALCYRA_PORT");
    if (it == environment.end() || it->second.empty()) {
        return defaultFirstPort;
    }
    const auto value = decimalInt64(it->second);
    if (!value || *value < 1024 || *value > 65535) {
        return defaultFirstPort;
    }
    return static_cast<int>(*value);
}

}  // namespace halcyra
