/*
 * Checks how a JSON feed becomes a list of items, how build strings are ordered, and which item is
 * offered to a running build. The parts lean on each other: the choice of the newest item follows
 * the build order, and its test items come out of the parser instead of being filled in by hand.
 * Item cases start from one well-formed item and change or remove a single member, so each has one
 * ground for its result. A feed that is wrong as a whole gives no value, while a wrong item is
 * left out and its neighbours stay.
 */
#include "core/update/UpdateFeed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CaseNames.h"

namespace halcyra {
namespace {

using test::caseName;
using test::PrintTo;

// nlohmann turns a braced list of pairs that start with text into an object. The build is also
// part of the address, so items with different builds have different addresses.
nlohmann::json goodItem(const std::string& build) {
    return {{"version", "1.4.0"},
            {"build", build},
            {"url", "https://example.com/Halcyra-" + build + ".zip"},
            {"length", 123456},
            {"edSignature", "c2lnbmF0dXJl"},
            {"notes", "Faster start."}};
}

TEST(UpdateFeed, ReadsEveryMemberOfAnItem) {
    const auto items = UpdateFeed::parse(nlohmann::json{{"items", {goodItem("140")}}}.dump());
    // ASSERT, not EXPECT, because the lines below dereference the result and would be undefined
    // without a value or an item.
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    const UpdateItem& item = items->front();
    EXPECT_EQ(item.version, "1.4.0");
    EXPECT_EQ(item.build, "140");
    EXPECT_EQ(item.url.absoluteString(), "https://example.com/Halcyra-140.zip");
    EXPECT_EQ(item.length, 123456);
    EXPECT_EQ(item.edSignature, "c2lnbmF0dXJl");
    EXPECT_EQ(item.notes, "Faster start.");
}

// An empty list and no list mean different things: a feed without items is well formed, a refused
// one is not.
struct ShapeCase {
    const char* name;
    std::string body;
    // The builds read, in order; none: the feed is refused.
    std::optional<std::vector<std::string>> builds;
};

class FeedShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(FeedShape, ReadsWellFormedItemsAndRefusesOtherFeeds) {
    const auto& c = GetParam();
    const auto items = UpdateFeed::parse(c.body);
    // Once both sides agree on having a value, a refused feed has nothing more to compare, and
    // `builds` can be dereferenced below without a check of its own.
    ASSERT_EQ(items.has_value(), c.builds.has_value());
    if (!items) return;
    std::vector<std::string> builds;
    for (const auto& item : *items) builds.push_back(item.build);
    EXPECT_EQ(builds, *c.builds);
}

// Each malformed item sits between two good ones: it is dropped, they stay.
nlohmann::json withBadItem(nlohmann::json bad) {
    // With the bad item in the middle, builds 1 and 3 must remain. A parser that stopped at the
    // first bad item would return only 1.
    return nlohmann::json{{"items", {goodItem("1"), std::move(bad), goodItem("3")}}};
}

// Adds the member if the item lacks it, so the same helper serves wrong values and the unknown
// `channel` member.
nlohmann::json changed(const char* key, nlohmann::json value) {
    nlohmann::json item = goodItem("2");
    item[key] = std::move(value);
    return item;
}

nlohmann::json without(const char* key) {
    nlohmann::json item = goodItem("2");
    item.erase(key);
    return item;
}

const std::vector<std::string> kOneAndThree{"1", "3"};
const std::vector<std::string> kAllThree{"1", "2", "3"};

// The first four bodies are refused whole. A build must be text, so the number 140 drops its item
// although the text "140" is good. A length must be a positive whole number: 0, -5, 12.5 and "123"
// each drop theirs. Only missing notes and unknown members leave the middle item in place.
INSTANTIATE_TEST_SUITE_P(
    UpdateFeed, FeedShape,
    ::testing::Values(
        ShapeCase{"NotJson", "items: []", std::nullopt},
        ShapeCase{"TopLevelArray", "[]", std::nullopt},
        ShapeCase{"NoItems", R"({"entries": []})", std::nullopt},
        ShapeCase{"ItemsNotAnArray", R"({"items": {}})", std::nullopt},
        ShapeCase{"EmptyItems", R"({"items": []})", std::vector<std::string>{}},
        ShapeCase{"ItemNotAnObject", withBadItem("1.4.0").dump(), kOneAndThree},
        ShapeCase{"MissingVersion", withBadItem(without("version")).dump(), kOneAndThree},
        ShapeCase{"MissingBuild", withBadItem(without("build")).dump(), kOneAndThree},
        ShapeCase{"MissingUrl", withBadItem(without("url")).dump(), kOneAndThree},
        ShapeCase{"MissingSignature", withBadItem(without("edSignature")).dump(), kOneAndThree},
        ShapeCase{"MissingLength", withBadItem(without("length")).dump(), kOneAndThree},
        ShapeCase{"NumericBuild", withBadItem(changed("build", 140)).dump(), kOneAndThree},
        ShapeCase{"EmptySignature", withBadItem(changed("edSignature", "")).dump(), kOneAndThree},
        ShapeCase{"RelativeUrl", withBadItem(changed("url", "/Halcyra.zip")).dump(), kOneAndThree},
        ShapeCase{"ZeroLength", withBadItem(changed("length", 0)).dump(), kOneAndThree},
        ShapeCase{"NegativeLength", withBadItem(changed("length", -5)).dump(), kOneAndThree},
        ShapeCase{"FractionalLength", withBadItem(changed("length", 12.5)).dump(), kOneAndThree},
        ShapeCase{"LengthAsText", withBadItem(changed("length", "123")).dump(), kOneAndThree},
        ShapeCase{"WithoutNotes", withBadItem(without("notes")).dump(), kAllThree},
        ShapeCase{"UnknownMembers", withBadItem(changed("channel", "beta")).dump(), kAllThree}),
    caseName<ShapeCase>);

// Notes are optional, so the array [1, 2] does not cost the item its place; it only reads as empty
// text.
TEST(UpdateFeed, NotesThatAreNoTextReadAsNone) {
    const auto items =
        UpdateFeed::parse(nlohmann::json{{"items", {changed("notes", {1, 2})}}}.dump());
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().notes, "");
}

struct OrderCase {
    const char* name;
    const char* smaller;
    const char* larger;
};

class BuildOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(BuildOrder, ComparesAsDottedNumbersBothWays) {
    const auto& c = GetParam();
    // Both directions are needed: a comparison that answered "smaller" for each unequal pair would
    // pass the first line alone.
    EXPECT_LT(UpdateFeed::compareBuilds(c.smaller, c.larger), 0);
    EXPECT_GT(UpdateFeed::compareBuilds(c.larger, c.smaller), 0);
}

// As plain text "140" would follow "1000" and "1.2" would follow "1.10"; compared by parts, 140 <
// 1000 and 2 < 10. A missing part ranks below a zero one, so "1.2" comes before "1.2.0". The last
// pair does not fit in 64 bits, so a part cannot simply be converted to an integer.
INSTANTIATE_TEST_SUITE_P(UpdateFeed, BuildOrder,
                         ::testing::Values(OrderCase{"MoreDigits", "140", "1000"},
                                           OrderCase{"SecondPart", "1.2", "1.10"},
                                           OrderCase{"FirstPartDecides", "2.99", "10.0"},
                                           OrderCase{"MorePartsIsLarger", "1.2", "1.2.0"},
                                           OrderCase{"EmptyIsSmallest", "", "0"},
                                           OrderCase{"TextPartsAsText", "1.beta", "1.rc"},
                                           OrderCase{"BeyondAnyInteger", "99999999999999999999",
                                                     "100000000000000000000"}),
                         caseName<OrderCase>);

// "007.1" and "7.01" both read as 7 and 1, although their texts differ in length.
TEST(UpdateFeed, EqualBuildsCompareEqualWhateverTheirLeadingZeros) {
    EXPECT_EQ(UpdateFeed::compareBuilds("1.2", "1.2"), 0);
    EXPECT_EQ(UpdateFeed::compareBuilds("007.1", "7.01"), 0);
}

struct NewestCase {
    const char* name;
    std::vector<const char*> builds;
    const char* current;
    // The chosen build, or none.
    std::optional<std::string> chosen;
};

class NewestItem : public ::testing::TestWithParam<NewestCase> {};

TEST_P(NewestItem, IsTheGreatestBuildAboveTheRunningOne) {
    const auto& c = GetParam();
    std::vector<UpdateItem> items;
    for (const char* build : c.builds) {
        // Dereferences without a check, which relies on goodItem being accepted for any build used
        // here. The item is copied before the temporary feed goes away at the end of the
        // statement.
        items.push_back(
            *UpdateFeed::parse(nlohmann::json{{"items", {goodItem(build)}}}.dump())->begin());
    }
    const auto newest = UpdateFeed::newest(items, c.current);
    EXPECT_EQ(newest ? std::optional<std::string>(newest->build) : std::nullopt, c.chosen);
}

// Of 140, 1000 and 999, text order would choose 999; the numeric order chooses 1000. A build equal
// to the running one is not offered.
INSTANTIATE_TEST_SUITE_P(
    UpdateFeed, NewestItem,
    ::testing::Values(NewestCase{"NoItems", {}, "100", std::nullopt},
                      NewestCase{"OnlyOlder", {"90", "99"}, "100", std::nullopt},
                      NewestCase{"SameBuild", {"100"}, "100", std::nullopt},
                      NewestCase{"NumericNotTextOrder", {"140", "1000", "999"}, "100", "1000"},
                      NewestCase{"DottedBuilds", {"1.9", "1.10", "1.2"}, "1.2", "1.10"},
                      NewestCase{"NewerThanAnOldFeedEntry", {"150", "90"}, "100", "150"}),
    caseName<NewestCase>);

// The builds are equal, so only the differing versions can show which of the two items was
// returned.
TEST(UpdateFeed, AmongEqualNewestBuildsTheFirstInTheFeedWins) {
    nlohmann::json first = goodItem("200");
    first["version"] = "2.0.0";
    nlohmann::json second = goodItem("200");
    second["version"] = "2.0.0-again";
    const auto items = UpdateFeed::parse(nlohmann::json{{"items", {first, second}}}.dump());
    ASSERT_TRUE(items.has_value());
    const auto newest = UpdateFeed::newest(*items, "100");
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->version, "2.0.0");
}

}  // namespace
}  // namespace halcyra
