#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace halcyra {

// A JSON value read as an integer of type T: only integers written as integers
// (12.0 and 1e3 are numbers but not integers), and only within T's range; none
// for anything else. Thread affinity: none (pure function).
template <typename T>
std::optional<T> jsonInteger(const nlohmann::json& value) {
    if (value.type() == nlohmann::json::value_t::number_unsigned) {
        const auto number = value.get<std::uint64_t>();
        if (std::in_range<T>(number)) return static_cast<T>(number);
    } else if (value.type() == nlohmann::json::value_t::number_integer) {
        const auto number = value.get<std::int64_t>();
        if (std::in_range<T>(number)) return static_cast<T>(number);
    }
    return std::nullopt;
}

}  // namespace halcyra
