#include "core/menu/BuildFile.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

using Strings = std::vector<std::string>;

TEST(BuildFile, ExtensionsOfEachKindKeepTheirOwnOrder) {
    EXPECT_EQ(BuildFile::extensions.at("ios"), (Strings{"app", "ipa", "zip"}));
    EXPECT_EQ(BuildFile::extensions.at("android"), (Strings{"apk", "aab"}));
    EXPECT_EQ(BuildFile::extensions.at("desktop"), (Strings{"zip", "app"}));
    EXPECT_EQ(BuildFile::extensions.size(), 3u);
}

TEST(BuildFile, MaxBytesIsTwoHundredMebibytes) {
    EXPECT_EQ(BuildFile::maxBytes, 209'715'200);
}

TEST(BuildFile, AllowedExtensionsAreTheSortedUnionOfTheKinds) {
    struct Case {
        Strings kinds;
        Strings expected;
    };
    const Case cases[] = {
        {{"ios"}, {"app", "ipa", "zip"}},
        {{"android"}, {"aab", "apk"}},
        {{"desktop"}, {"app", "zip"}},
        {{"ios", "android"}, {"aab", "apk", "app", "ipa", "zip"}},
        {{"android", "ios"}, {"aab", "apk", "app", "ipa", "zip"}},
        {{"ios", "android", "desktop"}, {"aab", "apk", "app", "ipa", "zip"}},
        // Shared extensions appear once.
        {{"ios", "desktop"}, {"app", "ipa", "zip"}},
        {{"ios", "ios"}, {"app", "ipa", "zip"}},
        // Kinds outside the table add nothing; kinds are matched exactly.
        {{"web"}, {}},
        {{"iOS"}, {}},
        {{"web", "android"}, {"aab", "apk"}},
        {{""}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.kinds));
        EXPECT_EQ(BuildFile::allowedExtensions(c.kinds), c.expected);
    }
}

}  // namespace
}  // namespace halcyra
