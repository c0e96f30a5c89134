/*
 * Checks how a JSON message becomes a typed command. fromBody() chooses the command by the exact
 * text under "action" and then reads the keys that action uses. A missing or invalid session or
 * pane refuses the whole body with nullopt, whereas an unusable locale or locales value just
 * counts as not given. The helpers build the messages: body() sets the action, and with() adds one
 * key at a time and can be nested.
 */
#include "core/dictation/DictationCommand.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace halcyra {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DictationCommand, outside the unnamed one. A failed comparison then prints which alternative the
// variant holds, by index, and not its raw bytes.
static void PrintTo(const DictationCommand& command, std::ostream* out) {
    *out << "command #" << command.value.index();
}

namespace {

using nlohmann::json;
using Command = DictationCommand;

// 64 characters: every kind of allowed character, mixed.
const std::string kLongestSession =
    "Aa0-_Zz9"
    "bB1_-yY8"
    "cC2-_xX7"
    "dD3_-wW6"
    "eE4-_vV5"
    "fF5_-uU4"
    "gG6-_tT3"
    "hH7_-sS2";

json body(const char* action) {
    return json{{"action", action}};
}

// Takes the message by value, so the caller's stays unchanged; a key that already exists is
// overwritten.
json with(json message, const char* key, json value) {
    message[key] = std::move(value);
    return message;
}

// Builds the expected result, already wrapped in an optional so that it compares directly with
// what fromBody() returns. Nothing is validated or trimmed here: `locale` must be given in its
// final form.
std::optional<Command> start(const std::string& session,
                             std::optional<std::string> locale = std::nullopt) {
    return Command{Command::Start{DictationRequest{session, std::move(locale)}}};
}

TEST(DictationCommand, ReadsEachAction) {
    struct Case {
        const char* name;
        json body;
        std::optional<Command> command;
    } cases[] = {
        {"statusBare", body("status"), Command{Command::Status{std::nullopt, false}}},
        {"statusWithLocaleAndLocales",
         with(with(body("status"), "locale", " de-CH\t"), "locales", true),
         Command{Command::Status{"de-CH", true}}},
        {"statusLocalesFalse", with(body("status"), "locales", false),
         Command{Command::Status{std::nullopt, false}}},
        // Only the Boolean true asks for the list.
        {"statusLocalesText", with(body("status"), "locales", "true"),
         Command{Command::Status{std::nullopt, false}}},
        {"statusLocalesNumber", with(body("status"), "locales", 1),
         Command{Command::Status{std::nullopt, false}}},
        {"statusLocaleNotText", with(body("status"), "locale", 7),
         Command{Command::Status{std::nullopt, false}}},
        {"start", with(body("start"), "session", "s-1"), start("s-1")},
        {"startWithLocale", with(with(body("start"), "session", "s-1"), "locale", "en-US"),
         start("s-1", "en-US")},
        {"stop", with(body("stop"), "session", "s_2"), Command{Command::Stop{"s_2"}}},
        {"cancel", with(body("cancel"), "session", "S3"), Command{Command::Cancel{"S3"}}},
        {"openMicrophone", with(body("openSettings"), "pane", "microphone"),
         Command{Command::OpenSettings{PrivacyPane::microphone}}},
        {"openSpeech", with(body("openSettings"), "pane", "speech"),
         Command{Command::OpenSettings{PrivacyPane::speechRecognition}}},
        {"otherKeysIgnored",
         with(with(with(body("stop"), "session", "s"), "pane", 3), "Session", "other"),
         Command{Command::Stop{"s"}}},
    };
    // In "statusWithLocaleAndLocales" the text " de-CH\t" loses its surrounding space and tab.
    // "otherKeysIgnored" carries a pane that openSettings would refuse, but stop does not read it,
    // and "Session" is a different key from "session".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Command::fromBody(c.body), c.command);
    }
}

TEST(DictationCommand, RefusesBodiesThatAreNotACommand) {
    struct Case {
        const char* name;
        json body;
    } cases[] = {
        {"null", nullptr},
        {"text", "status"},
        {"array", json::array({body("status")})},
        {"emptyObject", json::object()},
        {"actionNotText", json{{"action", 1}}},
        {"actionNull", json{{"action", nullptr}}},
        {"actionCapitalised", body("Status")},
        {"actionWithSpace", body("stop ")},
        {"actionUnknown", body("listen")},
        {"actionKeyCapitalised", json{{"Action", "status"}}},
        {"startWithoutSession", body("start")},
        {"stopWithoutSession", body("stop")},
        {"cancelWithoutSession", body("cancel")},
        {"cancelSessionInvalid", with(body("cancel"), "session", "a b")},
        {"openSettingsWithoutPane", body("openSettings")},
        {"openSettingsPaneCapitalised", with(body("openSettings"), "pane", "Microphone")},
        {"openSettingsPaneCaseName", with(body("openSettings"), "pane", "speechRecognition")},
        {"openSettingsPaneNotText", with(body("openSettings"), "pane", 0)},
    };
    // Names match exactly, with no trimming or change of case: "stop " and "Status" are both
    // unknown. The speech pane is called "speech" in a message, so the enumerator's name,
    // speechRecognition, is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Command::fromBody(c.body), std::nullopt);
    }
}

TEST(DictationCommand, SessionIdentifiersAreShortPlainAsciiText) {
    struct Case {
        const char* name;
        json session;
        bool valid;
    } cases[] = {
        {"sixtyFourMixedCharacters", kLongestSession, true},
        {"oneCharacter", "a", true},
        {"sixtyFiveCharacters", kLongestSession + "a", false},
        {"empty", "", false},
        {"innerSpace", "a b", false},
        {"leadingSpace", " ab", false},
        {"trailingLineFeed", "ab\n", false},
        {"nonAsciiLetter", "s\xC3\xA9", false},
        {"dot", "a.b", false},
        {"number", 12, false},
        {"null", nullptr, false},
        {"array", json::array({"a"}), false},
    };
    // The longest valid identifier is 8 rows of 8 characters, 64 in all, and one more is refused.
    // Numbers are not turned into text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three actions that carry a session must agree on the rule, so each value is tried
        // with all of them.
        for (const char* action : {"start", "stop", "cancel"}) {
            SCOPED_TRACE(action);
            const auto command = Command::fromBody(with(body(action), "session", c.session));
            EXPECT_EQ(command.has_value(), c.valid);
        }
    }
}

// An unusable locale never refuses a start: the system chooses instead.
TEST(DictationCommand, StartKeepsOnlyAUsableLocaleTag) {
    struct Case {
        const char* name;
        json locale;
        std::optional<std::string> tag;
    } cases[] = {
        {"surroundedBySpaces", "  en-US  ", "en-US"},
        {"surroundedByTabs", "\ten_GB\t", "en_GB"},
        {"caseKept", "zh-Hant-TW", "zh-Hant-TW"},
        {"twoCharacters", "de", "de"},
        {"thirtyFiveCharacters", std::string(35, 'x'), std::string(35, 'x')},
        {"systemLowerCase", "system", std::nullopt},
        {"systemMixedCase", " SyStEm ", std::nullopt},
        {"oneCharacter", "e", std::nullopt},
        {"thirtySixCharacters", std::string(36, 'x'), std::nullopt},
        {"innerSpace", "en US", std::nullopt},
        // Only spaces and tabs are trimmed; a line break is a character the tag
        // cannot hold.
        {"trailingLineFeed", "en-US\n", std::nullopt},
        {"onlySpaces", "   ", std::nullopt},
        {"nonAscii", "fr-\xC3\x89", std::nullopt},
        {"number", 42, std::nullopt},
        {"null", nullptr, std::nullopt},
    };
    // Length is judged after trimming: 2 to 35 characters pass, so "  en-US  " counts as 5. The
    // word "system" is matched after trimming too, in any case, and means no tag.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected command is a start for session "s" in every case; a rejected tag only
        // leaves its locale empty.
        EXPECT_EQ(Command::fromBody(with(with(body("start"), "session", "s"), "locale", c.locale)),
                  start("s", c.tag));
    }
}

TEST(DictationCommand, TheAcknowledgementIsOkTrue) {
    // Compares the serialized text, so an additional key or a value other than the Boolean true
    // would fail.
    EXPECT_EQ(Command::acknowledgement().dump(), R"({"ok":true})");
}

}  // namespace
}  // namespace halcyra
