/*
 * Checks repairUtf8 and isValidUtf8 against each other on well-formed and ill-formed bytes.
 */
#include "core/base/Utf8.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

// E2 82 is the start of a possible character, so the pair becomes one replacement. ED A0 cannot
// start one, so each byte of ED A0 80 is replaced separately.
TEST(Utf8, RepairsEachMaximalSubpartWithOneReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string input;
        std::string repaired;
    } cases[] = {
        {"ascii", "plain", "plain"},
        {"multibyte", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"loneContinuation",
         "a\x80"
         "b",
         "a" + fffd + "b"},
        {"overlongSlash", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"truncatedAtEnd", "ok\xE2\x82", "ok" + fffd},
        {"aboveMaximum", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repairUtf8(c.input), c.repaired);
        // Text is valid exactly when repair leaves it unchanged.
        EXPECT_EQ(isValidUtf8(c.input), c.input == c.repaired);
        EXPECT_TRUE(isValidUtf8(repairUtf8(c.input)));
    }
}

}  // namespace
}  // namespace halcyra
