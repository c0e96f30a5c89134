#include "core/base/BoundedJson.h"

namespace halcyra {
namespace {

// Thrown from the parser's callback to stop at the first level too deep: nlohmann's
// callback can only drop a value, and dropping would still walk (and stack up state
// for) every level below it.
struct NestedTooDeeply {};

}  // namespace

std::optional<nlohmann::json> parseBoundedJson(std::string_view text,
                                               std::size_t maxDepth) noexcept {
    using nlohmann::json;
    try {
        // The callback's depth counts the containers enclosing the event, so a
        // container that starts at depth d is the (d + 1)-th level.
        json parsed = json::parse(
            text,
            [maxDepth](int depth, json::parse_event_t event, json& /*value*/) {
                if ((event == json::parse_event_t::object_start ||
                     event == json::parse_event_t::array_start) &&
                    static_cast<std::size_t>(depth) >= maxDepth) {
                    throw NestedTooDeeply{};
                }
                return true;
            },
            /*allow_exceptions=*/false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    } catch (...) {
        // Nested too deeply (above) or out of memory: a text we did not read either
        // way. Ill-formed input does not throw; it comes back discarded.
        return std::nullopt;
    }
}

}  // namespace halcyra
