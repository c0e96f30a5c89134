#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyra {

// How deeply arrays and objects may nest in JSON read from outside. No document this
// program reads comes near it; it keeps every later copy, comparison or dump of a
// parsed value (each recursive in nlohmann::json) far from the end of a thread's stack.
inline constexpr std::size_t maxJsonDepth = 512;

// Parses one JSON text the way nlohmann::json::parse does (the whole input, no
// comments, well-formed UTF-8 only), but refuses a text whose arrays and objects nest
// deeper than `maxDepth` (a top-level array is depth 1) as soon as the parser gets
// there, so that no part of such a value is ever held. None for a refused or
// ill-formed text, and when memory runs out. Any thread; never throws.
std::optional<nlohmann::json> parseBoundedJson(std::string_view text,
                                               std::size_t maxDepth = maxJsonDepth) noexcept;

}  // namespace halcyra
