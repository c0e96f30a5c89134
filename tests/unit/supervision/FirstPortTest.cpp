#include "core/supervision/FirstPort.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(FirstPort, ReadsHalcyraPortWithinTheAcceptedRange) {
    struct Case {
        const char* value;
        int expected;
    };
    const Case cases[] = {
        {"8080", 8080},
        {"+8080", 8080},
        {"1024", 1024},
        {"65535", 65535},
        {"008080", 8080},
        {"1023", 31100},
        {"65536", 31100},
        {"0", 31100},
        {"-8080", 31100},
        {" 8080", 31100},
        {"8080 ", 31100},
        {"80a", 31100},
        {"0x1f90", 31100},
        {"8080.0", 31100},
        {"+", 31100},
        {"-", 31100},
        {"++8080", 31100},
        {"+-8080", 31100},
        {"", 31100},
        // A value past the 64-bit range does not read; one whose low bits would make
        // a valid port after wrapping must not slip through either.
        {"9223372036854775808", 31100},
        {"18446744073709559696", 31100},  // 2^64 + 8080
        {"-9223372036854775808", 31100},
        {"99999999999999999999999999999999999", 31100},
        // Digits outside ASCII.
        {"\xd9\xa8\xd9\xa0\xd9\xa8\xd9\xa0", 31100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("HALCYRA_PORT=\"") + c.value + "\"");
        EXPECT_EQ(firstPort({{"HALCYRA_PORT", c.value}, {"OTHER", "1"}}), c.expected);
    }
}

TEST(FirstPort, MissingNameGivesTheDefault) {
    EXPECT_EQ(firstPort({}), 31100);
    EXPECT_EQ(firstPort({{"HALCYRA_PORT_X", "8080"}, {"PORT", "8080"}}), 31100);
    EXPECT_EQ(defaultFirstPort, 31100);
}

}  // namespace
}  // namespace halcyra
