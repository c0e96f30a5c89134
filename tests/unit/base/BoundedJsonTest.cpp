/*
 * Checks that parseBoundedJson reads what the plain JSON parser reads while the nesting stays
 * within a limit, and gives nothing for deeper or ill-formed text. The table pairs the default
 * limit with the first depth past it, for arrays and for objects.
 */
#include "core/base/BoundedJson.h"

#include <string>

#include <gtest/gtest.h>

namespace halcyra {
namespace {

using nlohmann::json;

// `levels` arrays inside each other, or objects when `objects` is set.
std::string nested(std::size_t levels, bool objects = false) {
    std::string text;
    // An object level takes six characters, five to open and one to close, and an array level
    // takes two. With the single digit in the middle, levels * 6 + 1 is enough for both.
    text.reserve(levels * 6 + 1);
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
    // The innermost value is a scalar and adds no depth: two levels give [[1]] or {"a":{"a":1}}.
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text;
}

TEST(BoundedJson, ReadsWhatTheParserReadsUpToTheDepthLimitAndNothingDeeper) {
    struct Case {
        const char* name;
        std::string text;
        // Depth counts the arrays and objects open at once, so 42 has depth 0, [] has 1 and {"k":
        // [1, {"n": null}]} has 3.
        std::size_t maxDepth;
        bool read;
    } cases[] = {
        {"scalar at limit zero", "42", 0, true},
        {"array above limit zero", "[]", 0, false},
        {"object at the limit", R"({"k": [1, {"n": null}], "t": "\u00fc"})", 3, true},
        {"object one level past the limit", R"({"k": [1, {"n": null}]})", 2, false},
        {"arrays at the default limit", nested(maxJsonDepth), maxJsonDepth, true},
        {"arrays past the default limit", nested(maxJsonDepth + 1), maxJsonDepth, false},
        {"objects at the default limit", nested(maxJsonDepth, true), maxJsonDepth, true},
        {"objects past the default limit", nested(maxJsonDepth + 1, true), maxJsonDepth, false},
        // Deep enough to overflow the stack when copied, compared or dumped.
        {"a million arrays", nested(1'000'000), maxJsonDepth, false},
        {"a million objects", nested(1'000'000, true), maxJsonDepth, false},
        {"ill-formed", "{\"k\": 1,}", maxJsonDepth, false},
        {"trailing text", "{} {}", maxJsonDepth, false},
        {"comment", "{} // note", maxJsonDepth, false},
        {"ill-formed UTF-8", "[\"\xff\"]", maxJsonDepth, false},
        {"empty", "", maxJsonDepth, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseBoundedJson(c.text, c.maxDepth);
        ASSERT_EQ(parsed.has_value(), c.read);
        if (parsed) {
            // Only accepted text gets here, since the plain parser throws on the ill-formed cases.
            EXPECT_EQ(*parsed, json::parse(c.text));
        }
    }
}

}  // namespace
}  // namespace halcyra
