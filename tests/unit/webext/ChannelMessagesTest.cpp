// The page channels' message definitions, shared by the shell and its web process
// extension: the origin both compare, and what each parser refuses.
#include "webext/ChannelMessages.h"

#include <gtest/gtest.h>

#include <string>

namespace halcyra::channels {
namespace {

// Owns a (possibly floating) GVariant for the length of a test.
struct Variant {
    explicit Variant(GVariant* v) : value(v != nullptr ? g_variant_ref_sink(v) : nullptr) {}
    ~Variant() {
        if (value != nullptr) g_variant_unref(value);
    }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    GVariant* value;
};

TEST(PageChannelsMessages, OriginIsSchemeHostAndPortInOneForm) {
    struct Case {
        const char* uri;
        const char* origin;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8123/app?x=1#top", "http://127.0.0.1:8123"},
        {"HTTP://LocalHost:8123/", "http://localhost:8123"},
        {"http://example.test/", "http://example.test:80"},
        {"http://example.test:80/", "http://example.test:80"},
        {"https://example.test/", "https://example.test:443"},
        {"http://user:secret@127.0.0.1:9/", "http://127.0.0.1:9"},
        {"http://[::1]:8123/", "http://[::1]:8123"},
        // Opaque origins: never the app's.
        {"about:blank", ""},
        {"data:text/html,<p>hi</p>", ""},
        {"blob:http://127.0.0.1:8123/a1b2", ""},
        {"file:///tmp/page.html", ""},
        {"", ""},
        {"not an address", ""},
        {"http://127.0.0.1:99999/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(originOf(c.uri), c.origin) << c.uri;
    }
}

TEST(PageChannelsMessages, PostRoundTripsAndRefusesOtherShapes) {
    const Post sent{"halcyraMenu", 7, true, "http://127.0.0.1:8123/", R"({"type":"state"})"};
    Variant built(makePost(sent));
    auto parsed = parsePost(kPostName, built.value);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->channel, sent.channel);
    EXPECT_EQ(parsed->frameId, sent.frameId);
    EXPECT_EQ(parsed->isMainFrame, sent.isMainFrame);
    EXPECT_EQ(parsed->frameUri, sent.frameUri);
    EXPECT_EQ(parsed->bodyJson, sent.bodyJson);

    EXPECT_FALSE(parsePost(kReplyName, built.value)) << "another message's name";
    EXPECT_FALSE(parsePost(kPostName, nullptr));
    struct Case {
        const char* what;
        GVariant* value;
    };
    const Case malformed[] = {
        {"the old four-field shape", g_variant_new("(stss)", "halcyraMenu", guint64{1}, "u", "{}")},
        {"no channel", g_variant_new("(stbss)", "", guint64{1}, TRUE, "u", "{}")},
        {"no body", g_variant_new("(stbss)", "halcyraMenu", guint64{1}, TRUE, "u", "")},
        {"not a tuple", g_variant_new_string("halcyraMenu")},
    };
    for (const auto& c : malformed) {
        Variant value(c.value);
        EXPECT_FALSE(parsePost(kPostName, value.value)) << c.what;
    }
    // A frame without an address is a sender to refuse, not a malformed message.
    Variant noUri(g_variant_new("(stbss)", "halcyraMenu", guint64{1}, FALSE, "", "null"));
    EXPECT_TRUE(parsePost(kPostName, noUri.value));
}

TEST(PageChannelsMessages, ReplyNeedsTextEitherWay) {
    Variant value(makeReply({true, "null"}));
    auto parsed = parseReply(kReplyName, value.value);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->ok);
    EXPECT_EQ(parsed->text, "null");

    Variant sentence(makeReply({false, "No."}));
    EXPECT_EQ(parseReply(kReplyName, sentence.value)->text, "No.");

    Variant empty(makeReply({false, ""}));
    EXPECT_FALSE(parseReply(kReplyName, empty.value));
    Variant wrongShape(g_variant_new("(sb)", "No.", FALSE));
    EXPECT_FALSE(parseReply(kReplyName, wrongShape.value));
    EXPECT_FALSE(parseReply(kPostName, value.value));
}

TEST(PageChannelsMessages, InitDataCarriesOriginAndNames) {
    Variant built(makeInitData({"http://127.0.0.1:8123", {"chooseFolder", "halcyraMenu"}}));
    auto parsed = parseInitData(built.value);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->appOrigin, "http://127.0.0.1:8123");
    EXPECT_EQ(parsed->channels, (std::vector<std::string>{"chooseFolder", "halcyraMenu"}));

    Variant noOriginYet(makeInitData({"", {"halcyraMenu"}}));
    EXPECT_TRUE(parseInitData(noOriginYet.value));
    Variant emptyName(makeInitData({"http://127.0.0.1:8123", {"halcyraMenu", ""}}));
    EXPECT_FALSE(parseInitData(emptyName.value));
    Variant wrongShape(g_variant_new("(ss)", "http://127.0.0.1:8123", "halcyraMenu"));
    EXPECT_FALSE(parseInitData(wrongShape.value));
    EXPECT_FALSE(parseInitData(nullptr));
}

TEST(PageChannelsMessages, OriginMessagesAreToldApartByName) {
    Variant origin(makeOrigin("http://127.0.0.1:8123"));
    EXPECT_EQ(parseOrigin(kReadyName, kReadyName, origin.value), "http://127.0.0.1:8123");
    EXPECT_FALSE(parseOrigin(kReadyName, kSetOriginName, origin.value));
    Variant wrongShape(g_variant_new("(b)", TRUE));
    EXPECT_FALSE(parseOrigin(kSetOriginName, kSetOriginName, wrongShape.value));
}

TEST(PageChannelsMessages, InputPlaceNamesOneOfThreePlaces) {
    for (auto place : {InputPlace::none, InputPlace::mainFrame, InputPlace::subframe}) {
        Variant built(makeInputPlace(place));
        EXPECT_EQ(parseInputPlace(kInputPlaceName, built.value), place);
    }
    Variant built(makeInputPlace(InputPlace::subframe));
    EXPECT_FALSE(parseInputPlace(kLocateInputName, built.value)) << "another message's name";
    Variant unknown(g_variant_new("(s)", "elsewhere"));
    EXPECT_FALSE(parseInputPlace(kInputPlaceName, unknown.value));
    Variant wrongShape(g_variant_new("(b)", TRUE));
    EXPECT_FALSE(parseInputPlace(kInputPlaceName, wrongShape.value));
    EXPECT_FALSE(parseInputPlace(kInputPlaceName, nullptr));
}

}  // namespace
}  // namespace halcyra::channels
