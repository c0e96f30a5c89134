/*
 * Checks how the page's JSON answer is turned into a list of targets, an optional path and an
 * optional error. The answer must be an object whose "ok" is the boolean true before targets and
 * path are read; otherwise the result holds just an error, either the page's own text or a fixed
 * sentence. Values of the wrong type are skipped or replaced, never reported, and text meant for
 * display is cut to a limit. Each row pairs one answer with the whole list expected from it.
 */
#include "core/menu/BuildTarget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/CaseNames.h"

namespace halcyra {
namespace {

using nlohmann::json;
using test::caseName;
using test::PrintTo;

// The error expected when a failure brings no text of its own: no answer at all, an answer that is
// not an object, or an "error" that is missing or not a string.
const std::string noAnswer = "The page did not answer.";

json okAnswer(json targets) {
    // nlohmann::json turns a brace list into an object when each element is a pair starting with a
    // string, and into an array otherwise. That is why the lists in the table below are wrapped in
    // json::array.
    return json{{"ok", true}, {"targets", std::move(targets)}};
}

// The fields are json values rather than strings so that a row can pass a number, null or an array
// where text is expected.
json target(json id, json kind, json label) {
    return json{{"id", std::move(id)}, {"kind", std::move(kind)}, {"label", std::move(label)}};
}

// The list in words, so that a failure says what was read.
std::string describe(const BuildTarget::List& list) {
    std::string text = "targets [";
    for (const auto& t : list.targets) text += " {" + t.id + ", " + t.kind + ", " + t.label + "}";
    // An absent path or error prints as "(none)", which keeps it apart from one that is present
    // but empty.
    text += " ], path " + list.platformsPath.value_or("(none)");
    text += ", error " + list.error.value_or("(none)");
    return text;
}

// "a" with `marks` combining acute accents: one character of any length.
std::string markedA(int marks) {
    // Each "\xCC\x81" is U+0301 in UTF-8. markedA(31) therefore has 32 code points in 63 bytes,
    // and markedA(100'000) has 200,001 bytes, yet each is a single character to a reader.
    std::string text = "a";
    for (int i = 0; i < marks; ++i) text += "\xCC\x81";
    return text;
}

struct ListCase {
    const char* name;
    // std::nullopt means that no answer came, while json(nullptr) is an answer holding JSON null.
    // Both must end in the same error.
    std::optional<json> answer;
    // The braces in the rows fill this in the order targets, platformsPath, error.
    BuildTarget::List expected;
};

class BuildTargetList : public ::testing::TestWithParam<ListCase> {};

// An entry needs a text "id" and a text "kind", or it alone is skipped; a label that is missing or
// not text falls back to the kind. An element that is not an object is treated more strictly and
// empties the list, even when valid entries stand before or after it.
TEST_P(BuildTargetList, ReadsThePagesAnswer) {
    const auto list = BuildTarget::list(GetParam().answer);
    // The lists are compared whole, so a row also proves that the fields it leaves empty stay
    // empty.
    EXPECT_EQ(list, GetParam().expected) << "read " << describe(list);
}

// Two limits apply to displayed text. A label keeps 200 characters and an error 1000, and a single
// character keeps at most 32 code points, so an "a" with 100,000 accents shrinks to one with 31
// and the "b" after it survives. A path is accepted when it starts with "/" and its second
// character, if there is one, is neither "/" nor a backslash: "/projects\\x" passes,
// "/\\evil.example/steal" does not. A refused path leaves the field empty without causing an
// error.
INSTANTIATE_TEST_SUITE_P(
    Targets, BuildTargetList,
    ::testing::Values(
        ListCase{
            "everyTargetInOrder",
            okAnswer(json::array({target("p1", "desktop", "Mac"), target("p2", "ios", "iPhone"),
                                  target("p3", "android", "Pixel")})),
            {{{"p1", "desktop", "Mac"}, {"p2", "ios", "iPhone"}, {"p3", "android", "Pixel"}},
             std::nullopt,
             std::nullopt}},
        // Kinds are passed through as they are; matching decides what they fit.
        ListCase{"unknownKindKept",
                 okAnswer(json::array({target("p1", "web", "Site")})),
                 {{{"p1", "web", "Site"}}, std::nullopt, std::nullopt}},
        ListCase{"labelMissingIsTheKind",
                 okAnswer(json::array({json{{"id", "p1"}, {"kind", "ios"}}})),
                 {{{"p1", "ios", "ios"}}, std::nullopt, std::nullopt}},
        ListCase{
            "labelNotTextIsTheKind",
            okAnswer(json::array({target("p1", "android", 7), target("p2", "ios", nullptr)})),
            {{{"p1", "android", "android"}, {"p2", "ios", "ios"}}, std::nullopt, std::nullopt}},
        ListCase{
            "entriesWithoutTextIdOrKindSkipped",
            okAnswer(json::array(
                {target(12, "ios", "Numeric id"), target("p2", "ios", "Kept"),
                 json{{"kind", "ios"}}, target("p4", json::array({"ios"}), "Array kind"),
                 json{{"id", "p5"}}, json::object(), target("p7", "desktop", "Also kept")})),
            {{{"p2", "ios", "Kept"}, {"p7", "desktop", "Also kept"}}, std::nullopt, std::nullopt}},
        // One element that is not an object spoils the whole list.
        ListCase{"oneNonObjectEmptiesTheList",
                 okAnswer(json::array({target("p1", "ios", "iPhone"), "p2"})),
                 {{}, std::nullopt, std::nullopt}},
        ListCase{"nullElementEmptiesTheList",
                 okAnswer(json::array({nullptr, target("p1", "ios", "iPhone")})),
                 {{}, std::nullopt, std::nullopt}},
        ListCase{"emptyTargets", okAnswer(json::array()), {{}, std::nullopt, std::nullopt}},
        ListCase{"targetsMissing", json{{"ok", true}}, {{}, std::nullopt, std::nullopt}},
        ListCase{"targetsAnObject",
                 okAnswer(json{{"0", target("p1", "ios", "iPhone")}}),
                 {{}, std::nullopt, std::nullopt}},
        ListCase{"platformsPath",
                 json{{"ok", true},
                      {"targets", json::array()},
                      {"platformsHref", "/projects/shop/platforms"}},
                 {{}, "/projects/shop/platforms", std::nullopt}},
        ListCase{"platformsRelative",
                 json{{"ok", true}, {"platformsHref", "platforms"}},
                 {{}, std::nullopt, std::nullopt}},
        ListCase{"platformsFullAddress",
                 json{{"ok", true}, {"platformsHref", "https://example.com/platforms"}},
                 {{}, std::nullopt, std::nullopt}},
        // Relative to the scheme, these name another host; browsers read "\\" as
        // "/" there.
        ListCase{"platformsOtherHost",
                 json{{"ok", true}, {"platformsHref", "//evil.example/steal"}},
                 {{}, std::nullopt, std::nullopt}},
        ListCase{"platformsOtherHostBackslash",
                 json{{"ok", true}, {"platformsHref", "/\\evil.example/steal"}},
                 {{}, std::nullopt, std::nullopt}},
        ListCase{
            "platformsRoot", json{{"ok", true}, {"platformsHref", "/"}}, {{}, "/", std::nullopt}},
        ListCase{"platformsBackslashLater",
                 json{{"ok", true}, {"platformsHref", "/projects\\x"}},
                 {{}, "/projects\\x", std::nullopt}},
        // A dialog shows labels and errors: each is cut, a huge character included.
        ListCase{"hugeLabelCut",
                 okAnswer(json::array({target("p1", "ios", markedA(100'000) + "b")})),
                 {{{"p1", "ios", markedA(31) + "b"}}, std::nullopt, std::nullopt}},
        ListCase{"longLabelCut",
                 okAnswer(json::array({target("p1", "ios", std::string(300, 'l'))})),
                 {{{"p1", "ios", std::string(200, 'l')}}, std::nullopt, std::nullopt}},
        ListCase{"longErrorCut",
                 json{{"error", std::string(1500, 'e')}},
                 {{}, std::nullopt, std::string(1000, 'e')}},
        ListCase{"hugeErrorCharacterCut",
                 json{{"error", "Failed " + markedA(100'000)}},
                 {{}, std::nullopt, "Failed " + markedA(31)}},
        ListCase{"platformsEmpty",
                 json{{"ok", true}, {"platformsHref", ""}},
                 {{}, std::nullopt, std::nullopt}},
        ListCase{"platformsNotText",
                 json{{"ok", true}, {"platformsHref", json::array({"/platforms"})}},
                 {{}, std::nullopt, std::nullopt}},
        // A success wins over an error the page also sent.
        ListCase{"okIgnoresError",
                 json{{"ok", true}, {"error", "x"}, {"targets", json::array()}},
                 {{}, std::nullopt, std::nullopt}},
        ListCase{"failureWithError", json{{"ok", false}, {"error", "x"}}, {{}, std::nullopt, "x"}},
        // A failure carries nothing else, whatever else the answer holds.
        ListCase{"failureDropsTargetsAndPath",
                 json{{"error", "No project is open."},
                      {"targets", json::array({target("p1", "ios", "iPhone")})},
                      {"platformsHref", "/platforms"}},
                 {{}, std::nullopt, "No project is open."}},
        ListCase{"okNotABoolean",
                 json{{"ok", "true"}, {"targets", json::array({target("p1", "ios", "iPhone")})}},
                 {{}, std::nullopt, noAnswer}},
        ListCase{"okOneWithError", json{{"ok", 1}, {"error", "x"}}, {{}, std::nullopt, "x"}},
        ListCase{"failureWithoutError", json{{"ok", false}}, {{}, std::nullopt, noAnswer}},
        ListCase{"errorNotText",
                 json{{"ok", false}, {"error", json{{"message", "x"}}}},
                 {{}, std::nullopt, noAnswer}},
        ListCase{"emptyObject", json::object(), {{}, std::nullopt, noAnswer}},
        ListCase{"noAnswer", std::nullopt, {{}, std::nullopt, noAnswer}},
        ListCase{"answerNull", json(nullptr), {{}, std::nullopt, noAnswer}},
        ListCase{"answerText", json("ok"), {{}, std::nullopt, noAnswer}},
        ListCase{"answerArray",
                 json::array({json{{"ok", true}, {"targets", json::array()}}}),
                 {{}, std::nullopt, noAnswer}},
        ListCase{"answerBoolean", json(true), {{}, std::nullopt, noAnswer}}),
    caseName<ListCase>);

}  // namespace
}  // namespace halcyra
