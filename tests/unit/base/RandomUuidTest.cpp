/*
 * Samples randomUuid to check the form of its text and that the values differ.
 */
#include "core/base/RandomUuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace halcyra {
namespace {

TEST(RandomUuid, IsAnUpperCaseVersionFourUuid) {
    // The variant digit would be right by chance in 4 of 16 cases, so one draw would prove little.
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = randomUuid();
        // Version nibble 4, variant bits 10xx (8, 9, A or B).
        EXPECT_THAT(uuid, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB]"
                                                  "[0-9A-F]{3}-[0-9A-F]{12}"));
    }
}

TEST(RandomUuid, DoesNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(randomUuid());
    // The set drops duplicates, so a single repeat leaves fewer than 1000.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace halcyra
