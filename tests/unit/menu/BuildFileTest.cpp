/*
 * Checks how the name of a build file decides which targets it can go to. The extension gives a
 * list of kinds, and match keeps the targets whose kind is in that list, answering with none, one
 * or several. The extension table is behind both directions: from kinds to the extensions they
 * accept, and from a file name to its kinds. Separate cases cover which paths have to be zipped
 * and how a kind is spelt for display.
 */
#include "core/menu/BuildFile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/CaseNames.h"

namespace halcyra {
namespace {

using test::caseName;
using test::PrintTo;
using Strings = std::vector<std::string>;

// The lists are compared in order, not as sets. "zip" and "app" stand under both "ios" and
// "desktop", which is why one file can fit two kinds.
TEST(BuildFile, ExtensionsOfEachKindKeepTheirOwnOrder) {
    // The parentheses around the expected list are needed: the preprocessor would otherwise split
    // the macro's arguments at the commas inside the braces.
    EXPECT_EQ(BuildFile::extensions.at("ios"), (Strings{"app", "ipa", "zip"}));
    EXPECT_EQ(BuildFile::extensions.at("android"), (Strings{"apk", "aab"}));
    EXPECT_EQ(BuildFile::extensions.at("desktop"), (Strings{"zip", "app"}));
    EXPECT_EQ(BuildFile::extensions.size(), 3u);
}

// 200 * 1024 * 1024 = 209,715,200.
TEST(BuildFile, MaxBytesIsTwoHundredMebibytes) {
    EXPECT_EQ(BuildFile::maxBytes, 209'715'200);
}

// The order of the kinds must not show in the result: "ios" with "android" and "android" with
// "ios" both give aab, apk, app, ipa, zip.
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
        // These rows have no name, so the list of kinds identifies the one that failed.
        SCOPED_TRACE(::testing::PrintToString(c.kinds));
        EXPECT_EQ(BuildFile::allowedExtensions(c.kinds), c.expected);
    }
}

// The rows are named through caseName, and gtest accepts only letters, digits and underscores in
// such a name and wants each one unique within its suite.
struct KindsCase {
    const char* name;
    const char* fileName;
    Strings kinds;
};

class BuildFileKinds : public ::testing::TestWithParam<KindsCase> {};

// The kinds come back with "ios" before "desktop", although "zip" is the last extension of the one
// and the first of the other.
TEST_P(BuildFileKinds, FollowTheExtensionInKindOrder) {
    EXPECT_EQ(BuildFile::kinds(GetParam().fileName), GetParam().kinds);
}

// The extension is what follows the last dot of the last path component, so "shop.apk.zip" counts
// as zip and the dot in "builds.apk/shop" is ignored. A trailing slash does not hide the name
// before it: "Shop.app/" is still an app. The bytes \xC4\xB0 are the UTF-8 form of U+0130.
INSTANTIATE_TEST_SUITE_P(
    Names, BuildFileKinds,
    ::testing::Values(
        KindsCase{"zipUpperCase", "Shop.ZIP", {"ios", "desktop"}},
        KindsCase{"app", "Shop.app", {"ios", "desktop"}}, KindsCase{"ipa", "Shop.ipa", {"ios"}},
        KindsCase{"apk", "shop.apk", {"android"}},
        KindsCase{"aabMixedCase", "shop.AaB", {"android"}},
        KindsCase{"unknownExtension", "notes.txt", {}},
        KindsCase{"extensionMustBeWhole", "shop.zipx", {}}, KindsCase{"noDot", "Makefile", {}},
        KindsCase{"trailingDot", "Shop.", {}}, KindsCase{"empty", "", {}},
        KindsCase{"onlyTheLastDotCounts", "shop.apk.zip", {"ios", "desktop"}},
        // A name that is all extension still has one.
        KindsCase{"hiddenName", ".zip", {"ios", "desktop"}},
        KindsCase{"fullPath", "/home/me/builds/shop.apk", {"android"}},
        KindsCase{"dotInAFolderOnly", "/home/me/builds.apk/shop", {}},
        KindsCase{"folderWithTrailingSlash", "/home/me/Shop.app/", {"ios", "desktop"}},
        // Only ASCII letters fold: "İ" (U+0130) must not turn into "i".
        KindsCase{"nonAsciiNotFolded", "shop.\xC4\xB0pa", {}}),
    caseName<KindsCase>);

struct ZippingCase {
    const char* name;
    const char* path;
    bool needsZipping;
};

class BuildFileNeedsZipping : public ::testing::TestWithParam<ZippingCase> {};

// The last path component has to end in ".app", in upper or lower case. In "Shop.app/Contents"
// that component is "Contents", so the answer is false.
TEST_P(BuildFileNeedsZipping, OnlyForAppBundles) {
    EXPECT_EQ(BuildFile::needsZipping(GetParam().path), GetParam().needsZipping);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BuildFileNeedsZipping,
    ::testing::Values(ZippingCase{"app", "Shop.app", true},
                      ZippingCase{"appUpperCase", "Shop.APP", true},
                      ZippingCase{"fullPath", "/Users/me/Shop.app", true},
                      ZippingCase{"trailingSlash", "/Users/me/Shop.app/", true},
                      ZippingCase{"trailingSlashes", "Shop.app//", true},
                      ZippingCase{"zip", "Shop.zip", false}, ZippingCase{"ipa", "Shop.ipa", false},
                      ZippingCase{"zippedApp", "Shop.app.zip", false},
                      ZippingCase{"insideABundle", "Shop.app/Contents", false},
                      ZippingCase{"nameWithoutDot", "app", false},
                      ZippingCase{"appInFolderNameOnly", "builds.app/Shop", false},
                      ZippingCase{"empty", "", false}, ZippingCase{"root", "/", false}),
    caseName<ZippingCase>);

// The match in words, so that a failure says what was found.
std::string describe(const BuildFile::Match& match) {
    std::ostringstream out;
    // Tests two alternatives and takes the rest to be SeveralBuildTargets. std::get throws when
    // the variant holds something else, so a further alternative in Match would need its own
    // branch here.
    if (const auto* none = std::get_if<NoBuildTarget>(&match)) {
        out << "none, kinds " << ::testing::PrintToString(none->kinds);
    } else if (const auto* one = std::get_if<BuildTarget>(&match)) {
        out << "one: " << one->id;
    } else {
        out << "several:";
        for (const auto& target : std::get<SeveralBuildTargets>(match).targets) {
            out << ' ' << target.id;
        }
    }
    return out.str();
}

// iPhone and iPad share the kind "ios", so a single kind can yield several targets. The kind of
// site, "web", has no entry in the extension table.
const BuildTarget iPhone{"p-ios", "ios", "iPhone"};
const BuildTarget iPad{"p-ipad", "ios", "iPad"};
const BuildTarget mac{"p-mac", "desktop", "Mac"};
const BuildTarget phone{"p-android", "android", "Android phone"};
const BuildTarget site{"p-web", "web", "Site"};

struct MatchCase {
    const char* name;
    const char* fileName;
    std::vector<BuildTarget> targets;
    // A row may give a plain BuildTarget here, such as phone, which converts to the alternative
    // for exactly one match.
    BuildFile::Match expected;
};

class BuildFileMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(BuildFileMatch, FindsTheTargetsOfTheFilesKinds) {
    const auto match = BuildFile::match(GetParam().fileName, GetParam().targets);
    EXPECT_EQ(match, GetParam().expected) << "found " << describe(match);
}

// When nothing fits, the result carries the kinds the file would have needed: "shop.apk" against
// iPhone and mac gives "android". An unknown extension gives an empty list instead, so a caller
// can tell the two failures apart.
INSTANTIATE_TEST_SUITE_P(
    Files, BuildFileMatch,
    ::testing::Values(
        // Several fitting targets keep the page's order, not the kind order.
        MatchCase{"zipFitsBothInPageOrder",
                  "Shop.zip",
                  {mac, iPhone},
                  SeveralBuildTargets{{mac, iPhone}}},
        MatchCase{"zipFitsBoth", "Shop.zip", {iPhone, mac}, SeveralBuildTargets{{iPhone, mac}}},
        MatchCase{"twoTargetsOfOneKind",
                  "Shop.ipa",
                  {iPhone, phone, iPad},
                  SeveralBuildTargets{{iPhone, iPad}}},
        MatchCase{"apkWithoutAndroidTarget", "shop.apk", {iPhone, mac}, NoBuildTarget{{"android"}}},
        MatchCase{"apkFitsTheAndroidTarget", "shop.apk", {iPhone, phone, mac}, phone},
        MatchCase{"ipaFitsOnlyIos", "Shop.IPA", {mac, iPhone}, iPhone},
        MatchCase{"zipWithOnlyDesktop", "Shop.zip", {site, mac}, mac},
        MatchCase{"noTargets", "Shop.app", {}, NoBuildTarget{{"ios", "desktop"}}},
        MatchCase{"unknownExtension", "notes.txt", {iPhone, phone, mac, site}, NoBuildTarget{}},
        // Only the known kinds, spelt exactly, ever fit a file.
        MatchCase{"webNeverFits", "site.zip", {site}, NoBuildTarget{{"ios", "desktop"}}},
        MatchCase{
            "kindCaseMatters", "Shop.ipa", {{"p-x", "iOS", "iPhone"}}, NoBuildTarget{{"ios"}}}),
    caseName<MatchCase>);

// The lookup is exact, so "IOS" comes back unchanged although "ios" becomes "iOS". An unknown or
// empty kind is returned as it was given.
TEST(BuildFile, KindNameSpellsKnownKindsAndKeepsOthers) {
    const std::pair<const char*, const char*> cases[] = {
        {"ios", "iOS"},   {"android", "Android"}, {"desktop", "desktop"}, {"web", "web"},
        {"tvos", "tvos"}, {"IOS", "IOS"},         {"Android", "Android"}, {"", ""},
    };
    for (const auto& [kind, name] : cases) {
        EXPECT_EQ(BuildFile::kindName(kind), name) << "kind " << kind;
    }
}

}  // namespace
}  // namespace halcyra
