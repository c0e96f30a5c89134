/*
 * Checks whether updates are on for a build, and with which reason they are off. The rules for the
 * public key and for the feed address are tested alone first, then together through from(), which
 * reads both out of an Info.plist dictionary, and through live(), which gets that dictionary from
 * a bundle. The key is judged before the feed, so a case about a feed's reason needs a valid key.
 * Whether the place the application runs from blocks updates is a separate question with its own
 * table.
 */
#include "core/update/UpdateSettings.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/platform/testing/FakeBundle.h"
#include "support/CaseNames.h"

namespace halcyra {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// UpdateSettings and not in the unnamed one below. The branch matters: feed() has no value when
// updates are off, so it is dereferenced only when they are on.
[[maybe_unused]] static void PrintTo(const UpdateSettings& settings, std::ostream* out) {
    if (settings.isOn()) {
        *out << "on(" << settings.feed()->absoluteString() << ", " << settings.publicKey() << ")";
    } else {
        *out << "off(" << settings.reason() << ")";
    }
}

namespace {

using nlohmann::json;
using test::caseName;
using test::PrintTo;

// The bytes 0 to 31.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The bytes 0 to 30. With 31, 32 or 33 bytes the base64 text is 44 characters long each time,
// differing in padding, so the length of the text alone cannot tell a good key from these two.
constexpr const char* kKey31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
constexpr const char* kKey33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
// The same 32 bytes as kKey with a line break after 24 characters. Lenient decoders skip the
// break; here it makes the key invalid.
constexpr const char* kKeyWithLineBreak = "AAECAwQFBgcICQoLDA0ODxAR\nEhMUFRYXGBkaGxwdHh8=";
constexpr const char* kFeed = "https://updates.halcyra.app/linux/appcast.xml";

const std::string kKeyReason = "no valid HalcyraUpdatePublicKey in Info.plist";
const std::string kNoFeedReason = "this build has no update feed (HalcyraUpdateFeedURL is not set)";

// The text is quoted exactly as the dictionary holds it, surrounding spaces included.
std::string refusedFeedReason(const std::string& text) {
    return "HalcyraUpdateFeedURL " + text +
           " is not an https address (or http on this computer, for testing)";
}

// Throws on an unreadable address, so that a mistake in a table stops the run instead of passing
// as a missing feed.
Url url(const std::string& text) {
    auto parsed = Url::parse(text);
    if (!parsed) throw std::invalid_argument("not an address: " + text);
    return *parsed;
}

// Info.plist files carry these names, and dictionary() below spells them out as well. Changing a
// constant alone would leave the existing entries unread.
TEST(UpdateSettings, KeyNamesAreTheOnesTheUpdaterReads) {
    EXPECT_EQ(UpdateSettings::feedKey, "HalcyraUpdateFeedURL");
    EXPECT_EQ(UpdateSettings::publicKeyKey, "HalcyraUpdatePublicKey");
}

TEST(UpdateSettings, EqualOnlyWithTheSameCaseAndPayload) {
    const auto on = UpdateSettings::on(url(kFeed), kKey);
    EXPECT_TRUE(on.isOn());
    EXPECT_EQ(on.feed(), url(kFeed));
    EXPECT_EQ(on.publicKey(), kKey);
    EXPECT_EQ(on, UpdateSettings::on(url(kFeed), kKey));
    // Only the query differs, so equality has to cover the whole address.
    EXPECT_NE(on, UpdateSettings::on(url(kFeed + std::string("?beta")), kKey));
    // on() takes the key as given: one of 31 bytes, which isValidPublicKey refuses, still makes a
    // value that can be compared.
    EXPECT_NE(on, UpdateSettings::on(url(kFeed), kKey31));

    const auto off = UpdateSettings::off("no feed");
    EXPECT_FALSE(off.isOn());
    EXPECT_EQ(off.feed(), std::nullopt);
    EXPECT_EQ(off.reason(), "no feed");
    EXPECT_EQ(off, UpdateSettings::off("no feed"));
    // Two values that are off for different reasons are not equal, which lets the tables below
    // check the reason by comparing whole values.
    EXPECT_NE(off, UpdateSettings::off("no key"));
    EXPECT_NE(off, on);
}

struct KeyCase {
    const char* name;
    std::string text;
    bool valid;
};

class PublicKeyText : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PublicKeyText, OnlyStandardPaddedBase64OfThirtyTwoBytesIsAKey) {
    EXPECT_EQ(UpdateSettings::isValidPublicKey(GetParam().text), GetParam().valid);
}

// In PaddingBitsSet the last digit is 9 instead of 8, that is 111101 instead of 111100 in bits.
// Only the upper four belong to the final byte, so both texts decode to the same 32 bytes and just
// the spare bits show the difference. The line break and space cases require the text to match
// from its first character to its last, with no trimming.
INSTANTIATE_TEST_SUITE_P(
    UpdateSettings, PublicKeyText,
    ::testing::Values(
        KeyCase{"ThirtyTwoBytes", kKey, true},
        KeyCase{"PlusAndSlash", "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+//v8=", true},
        // Set bits after the last byte: the updater that checks signatures refuses
        // such a key, so the settings must not call it valid.
        KeyCase{"PaddingBitsSet", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", false},
        KeyCase{"ThirtyOneBytes", kKey31, false}, KeyCase{"ThirtyThreeBytes", kKey33, false},
        KeyCase{"LineBreakInside", kKeyWithLineBreak, false},
        KeyCase{"TrailingLineBreak", std::string(kKey) + "\n", false},
        KeyCase{"LeadingSpace", std::string(" ") + kKey, false},
        KeyCase{"UrlSafeAlphabet", "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-__v8=", false},
        KeyCase{"PaddingLeftOut", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", false},
        KeyCase{"PaddingInTheMiddle", "AAECAwQFBgcICQoLDA0ODxAR=hMUFRYXGBkaGxwdHh8=", false},
        KeyCase{"Empty", "", false}),
    caseName<KeyCase>);

TEST(UpdateSettings, DecodedKeyHoldsTheEncodedBytes) {
    UpdateSettings::PublicKey expected{};
    // Fills in 0, 1, 2 up to 31, the bytes kKey encodes, so a decoder that swapped or shifted
    // bytes would be noticed.
    std::iota(expected.begin(), expected.end(), std::uint8_t{0});
    EXPECT_EQ(UpdateSettings::decodePublicKey(kKey), expected);
    // A key that is too long gives no value; it is not cut to its first 32 bytes.
    EXPECT_EQ(UpdateSettings::decodePublicKey(kKey33), std::nullopt);
}

struct FeedCase {
    const char* name;
    std::string address;
    bool allowed;
};

class FeedRule : public ::testing::TestWithParam<FeedCase> {};

TEST_P(FeedRule, HttpsAnywhereOrHttpToThisMachineOnly) {
    // url() has already parsed the address, so even the ones without a host are readable as a Url,
    // and it is the rule that refuses them.
    EXPECT_EQ(UpdateSettings::isAllowedFeed(url(GetParam().address)), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateSettings, FeedRule,
    ::testing::Values(FeedCase{"Https", kFeed, true},
                      FeedCase{"HttpsInUpperCase", "HTTPS://UPDATES.HALCYRA.APP/appcast.xml", true},
                      FeedCase{"HttpsWithPort", "https://10.0.0.5:8443/appcast.xml", true},
                      FeedCase{"HttpsWithoutHost", "https:///appcast.xml", false},
                      FeedCase{"HttpsWithoutAuthority", "https:appcast.xml", false},
                      FeedCase{"HttpToLoopbackAddress", "http://127.0.0.1:8080/appcast.xml", true},
                      FeedCase{"HttpToLocalhost", "http://localhost/appcast.xml", true},
                      FeedCase{"HttpToLocalhostInUpperCase", "http://LocalHost:9000/a", true},
                      FeedCase{"HttpToIpv6Loopback", "http://[::1]:8000/appcast.xml", true},
                      FeedCase{"HttpToLanAddress", "http://192.168.1.20/appcast.xml", false},
                      FeedCase{"HttpToOtherLoopbackAddress", "http://127.0.0.2/appcast.xml", false},
                      FeedCase{"HttpToLookalikeHost", "http://localhost.example.com/a", false},
                      FeedCase{"HttpToNamedHost", "http://updates.halcyra.app/a", false},
                      FeedCase{"Ftp", "ftp://updates.halcyra.app/appcast.xml", false},
                      FeedCase{"File", "file:///srv/appcast.xml", false}),
    caseName<FeedCase>);

struct InfoCase {
    const char* name;
    json info;
    UpdateSettings expected;
};

class FromInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(FromInfo, KeyFirstThenFeed) {
    EXPECT_EQ(UpdateSettings::from(GetParam().info), GetParam().expected);
}

// A discarded value stands for "leave this entry out". Null could not do that, since it is a value
// an object can hold. CFBundleVersion keeps the dictionary from being empty when both entries are
// left out.
json dictionary(json key, json feed) {
    json object = {{"CFBundleVersion", "12"}};
    if (!key.is_discarded()) object["HalcyraUpdatePublicKey"] = std::move(key);
    if (!feed.is_discarded()) object["HalcyraUpdateFeedURL"] = std::move(feed);
    return object;
}
// Leaves the key out of the dictionary.
const json kMissing = json::value_t::discarded;

// A feed that is missing, empty or not text counts as not set. A text that is no allowed address
// gets the other reason, which quotes it. When key and feed are both missing, the key's reason is
// the one reported. NotADictionary holds a good key and feed in an array, where they cannot be
// found by name, so it too ends with the key's reason.
INSTANTIATE_TEST_SUITE_P(
    UpdateSettings, FromInfo,
    ::testing::Values(
        InfoCase{"ValidKeyAndFeed", dictionary(kKey, kFeed), UpdateSettings::on(url(kFeed), kKey)},
        InfoCase{"FeedKeptAsWritten", dictionary(kKey, "HTTPS://Updates.Halcyra.app/appcast.xml"),
                 UpdateSettings::on(url("HTTPS://Updates.Halcyra.app/appcast.xml"), kKey)},
        InfoCase{"LoopbackTestFeed", dictionary(kKey, "http://localhost:8089/appcast.xml"),
                 UpdateSettings::on(url("http://localhost:8089/appcast.xml"), kKey)},
        InfoCase{"KeyOfThirtyOneBytes", dictionary(kKey31, kFeed), UpdateSettings::off(kKeyReason)},
        InfoCase{"KeyOfThirtyThreeBytes", dictionary(kKey33, kFeed),
                 UpdateSettings::off(kKeyReason)},
        InfoCase{"KeyWithLineBreak", dictionary(kKeyWithLineBreak, kFeed),
                 UpdateSettings::off(kKeyReason)},
        // A <data> entry in the property list is not the text the key must be.
        InfoCase{"KeyAsData", dictionary({{"$data", 32}}, kFeed), UpdateSettings::off(kKeyReason)},
        InfoCase{"NeitherKeyNorFeed", dictionary(kMissing, kMissing),
                 UpdateSettings::off(kKeyReason)},
        InfoCase{"NotADictionary", json::array({kKey, kFeed}), UpdateSettings::off(kKeyReason)},
        InfoCase{"FeedMissing", dictionary(kKey, kMissing), UpdateSettings::off(kNoFeedReason)},
        InfoCase{"FeedEmpty", dictionary(kKey, ""), UpdateSettings::off(kNoFeedReason)},
        InfoCase{"FeedNotAText", dictionary(kKey, true), UpdateSettings::off(kNoFeedReason)},
        InfoCase{"FeedOnHttpToLan", dictionary(kKey, "http://192.168.1.20/appcast.xml"),
                 UpdateSettings::off(refusedFeedReason("http://192.168.1.20/appcast.xml"))},
        InfoCase{"FeedOnFtp", dictionary(kKey, "ftp://updates.halcyra.app/appcast.xml"),
                 UpdateSettings::off(refusedFeedReason("ftp://updates.halcyra.app/appcast.xml"))},
        InfoCase{"FeedWithoutScheme", dictionary(kKey, "updates.halcyra.app/appcast.xml"),
                 UpdateSettings::off(refusedFeedReason("updates.halcyra.app/appcast.xml"))},
        InfoCase{"FeedWithSpaces", dictionary(kKey, " https://updates.halcyra.app/ "),
                 UpdateSettings::off(refusedFeedReason(" https://updates.halcyra.app/ "))}),
    caseName<InfoCase>);

// The same bundle changes between the calls, so an answer remembered from the first one would fail
// the later checks.
TEST(UpdateSettings, LiveReadsTheBundleAnewEachTime) {
    testing::FakeBundle bundle;
    EXPECT_EQ(UpdateSettings::live(bundle), UpdateSettings::off(kKeyReason));
    bundle.info_ = dictionary(kKey, kFeed);
    EXPECT_EQ(UpdateSettings::live(bundle), UpdateSettings::on(url(kFeed), kKey));
    // The key is still good and only the feed is now empty, so the reason moves from the key to
    // the feed.
    bundle.info_ = dictionary(kKey, "");
    EXPECT_EQ(UpdateSettings::live(bundle), UpdateSettings::off(kNoFeedReason));
}

// Both optionals can be empty: no problem means the place was not objected to, and no reason means
// that updates are not blocked.
struct LocationCase {
    const char* name;
    std::optional<LaunchLocationProblem> problem;
    std::optional<std::string> reason;
};

class BlockedLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(BlockedLocation, OnlyPlacesAnUpdateCannotReplaceBlockIt) {
    EXPECT_EQ(UpdateSettings::blockedLocation(GetParam().problem), GetParam().reason);
}

// Downloads, Desktop and Documents are launch location problems too, but they do not block an
// update. Only the read-only copy and the read-only disk do, each with its own sentence, compared
// word for word.
INSTANTIATE_TEST_SUITE_P(
    UpdateSettings, BlockedLocation,
    ::testing::Values(
        LocationCase{"Translocated", LaunchLocationProblem::translocated,
                     "The system is running Halcyra from a temporary read-only copy because it "
                     "was opened where it was downloaded. Move Halcyra to your Applications "
                     "folder to get updates."},
        LocationCase{"ReadOnlyVolume", LaunchLocationProblem::readOnlyVolume,
                     "Halcyra is running from a read-only disk, so it cannot keep its files next "
                     "to it. Move Halcyra to your Applications folder to get updates."},
        LocationCase{"Downloads", LaunchLocationProblem::downloads, std::nullopt},
        LocationCase{"Desktop", LaunchLocationProblem::desktop, std::nullopt},
        LocationCase{"Documents", LaunchLocationProblem::documents, std::nullopt},
        LocationCase{"NoProblem", std::nullopt, std::nullopt}),
    caseName<LocationCase>);

}  // namespace
}  // namespace halcyra
