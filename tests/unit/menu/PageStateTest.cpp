/*
 * Checks how a JSON message from the page becomes a PageState. The type and path decide whether
 * there is a state at all: if either is wrong, the result is empty. Everything else is optional
 * and forgiving, so a bad project, list, sidebar flag or theme falls back to its default while the
 * rest of the message is still read. Most tests start from a minimal valid message and change one
 * member, so that a result can be traced to that member. The remaining cases pin the limits on
 * path length, name length and list size.
 */
#include "core/menu/PageState.h"

#include <gtest/gtest.h>

#include <string>

namespace halcyra {
namespace {

using nlohmann::json;

// The smallest message that is accepted. Cases built on it differ from a valid message only in the
// member they set.
json stateMessage() {
    return json{{"type", "state"}, {"path", "/projects/alpha"}};
}

// Takes the message by value, so the caller's copy stays as it was and calls can be nested to set
// several members. Indexing adds the key if it is absent and replaces its value if it is there.
json with(json message, const char* key, json value) {
    message[key] = std::move(value);
    return message;
}

json projectJson(const std::string& slug, const std::string& name) {
    return json{{"slug", slug}, {"name", name}};
}

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Each of these is one character to a reader but several code points. The first is a plain e
// followed by a combining acute, two code points in 3 bytes. The second joins four people with
// three zero-width joiners, seven code points in 25 bytes. Limits that count characters must treat
// each as one.
const std::string eAcute = "e\xCC\x81";
const std::string family =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0"
    "\x9F\x91\xA6";

TEST(PageState, ReadsEveryFieldOfAFullMessage) {
    // Besides the known members there is an unrelated nested one, which must be ignored and not
    // cause a rejection.
    const json message = {
        {"type", "state"},
        {"path", "/projects/alpha/runs"},
        {"project", projectJson("alpha", "Alpha")},
        {"projects", json::array({projectJson("alpha", "Alpha"), projectJson("beta", "Beta")})},
        {"sidebarCollapsed", true},
        {"theme", "dark"},
        {"unrelated", {{"nested", 1}}},
    };
    const auto state = PageState::fromMessage(message);
    ASSERT_TRUE(state.has_value());
    // Compares whole values, and each optional member differs from its default (no project, empty
    // list, false, system), so a member that was not read would show up.
    EXPECT_EQ(*state, (PageState{"/projects/alpha/runs",
                                 PageState::Current{"alpha", "Alpha"},
                                 {{"alpha", "Alpha"}, {"beta", "Beta"}},
                                 true,
                                 PageTheme::dark}));
}

TEST(PageState, MissingOptionalMembersTakeTheirDefaults) {
    const auto state = PageState::fromMessage(json{{"type", "state"}, {"path", "/"}});
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, (PageState{"/", std::nullopt, {}, false, PageTheme::system}));
}

TEST(PageState, RejectsMessagesOfTheWrongShape) {
    // Each row breaks one thing about the type, the path or the message itself. The long paths are
    // a slash plus 2,048 characters, one over the limit of 2,048. The rows with invalid UTF-8 must
    // give an empty result like the others, not an exception.
    struct Case {
        const char* name;
        json message;
    } cases[] = {
        {"null", nullptr},
        {"text", "state"},
        {"array", json::array({stateMessage()})},
        {"number", 1},
        {"emptyObject", json::object()},
        {"typeMissing", json{{"path", "/"}}},
        {"typeCapitalised", with(stateMessage(), "type", "State")},
        {"typeWithSpace", with(stateMessage(), "type", "state ")},
        {"typeNumeric", with(stateMessage(), "type", 1)},
        {"typeNull", with(stateMessage(), "type", nullptr)},
        {"typeOtherCommand", with(stateMessage(), "type", "command")},
        {"typeNotUtf8", with(stateMessage(), "type", "state\xFF")},
        {"pathMissing", json{{"type", "state"}}},
        {"pathEmpty", with(stateMessage(), "path", "")},
        {"pathRelative", with(stateMessage(), "path", "projects/alpha")},
        {"pathAbsoluteAddress", with(stateMessage(), "path", "http://127.0.0.1/")},
        {"pathNumeric", with(stateMessage(), "path", 7)},
        {"pathArray", with(stateMessage(), "path", json::array({"/"}))},
        {"path2049Characters", with(stateMessage(), "path", "/" + std::string(2048, 'a'))},
        {"path2049TwoByteCharacters",
         with(stateMessage(), "path", "/" + repeated("\xC3\xA9", 2048))},
        {"pathNotUtf8", with(stateMessage(), "path", "/a\xC3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PageState::fromMessage(c.message), std::nullopt);
    }
}

TEST(PageState, PathLimitCountsCharactersNotBytes) {
    // Each long path is a slash plus 2,047 characters, exactly at the limit. The family row is 1 +
    // 2,047 × 25 = 51,176 bytes long and is still accepted, so the path has no byte limit near
    // 2,048.
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"2048Ascii", "/" + std::string(2047, 'a')},
        {"2048TwoByteCharacters", "/" + repeated("\xC3\xA9", 2047)},
        // Three code points per character: counting code points would reject it.
        {"2048WithCombiningMarks", "/" + repeated(eAcute, 2047)},
        {"2048EmojiFamilies", "/" + repeated(family, 2047)},
        {"justTheSlash", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = PageState::fromMessage(with(stateMessage(), "path", c.path));
        ASSERT_TRUE(state.has_value());
        // The path must come back unchanged: unlike a name, it is accepted whole or the message is
        // rejected, and never shortened.
        EXPECT_EQ(state->path, c.path);
    }
}

TEST(PageState, AnUnusableOpenProjectIsLeftOutWithoutRejecting) {
    // Slugs follow the same rule as MenuProject::isSlug, so a space, an accent, an empty text or
    // 121 characters make the project unusable. A name must be valid UTF-8 text.
    struct Case {
        const char* name;
        json project;
    } cases[] = {
        {"null", nullptr},
        {"text", "alpha"},
        {"array", json::array({"alpha", "Alpha"})},
        {"slugMissing", json{{"name", "Alpha"}}},
        {"nameMissing", json{{"slug", "alpha"}}},
        {"slugNumeric", json{{"slug", 1}, {"name", "Alpha"}}},
        {"nameNumeric", json{{"slug", "alpha"}, {"name", 1}}},
        {"nameNull", json{{"slug", "alpha"}, {"name", nullptr}}},
        {"slugWithSpace", projectJson("my project", "Alpha")},
        {"slugEmpty", projectJson("", "Alpha")},
        {"slug121", projectJson(std::string(121, 's'), "Alpha")},
        {"slugAccented", projectJson("caf\xC3\xA9", "Alpha")},
        {"nameNotUtf8", projectJson("alpha", "Al\xFFpha")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The theme is set to light because the default is system: finding light afterwards proves
        // that the members besides the bad project were still read.
        const json message = with(with(stateMessage(), "project", c.project), "theme", "light");
        const auto state = PageState::fromMessage(message);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->project, std::nullopt);
        EXPECT_EQ(state->path, "/projects/alpha");
        EXPECT_EQ(state->theme, PageTheme::light);
    }
}

TEST(PageState, NamesAreCutToTwoHundredCharacters) {
    // An empty name is allowed, and a name that is too long is cut, not refused. The cut falls
    // between whole characters: after 199 letters the next character is kept complete, even when
    // it is a family of 25 bytes.
    struct Case {
        const char* name;
        std::string given;
        std::string kept;
    } cases[] = {
        {"empty", "", ""},
        {"short", "Alpha", "Alpha"},
        {"exactly200", std::string(200, 'n'), std::string(200, 'n')},
        {"250Ascii", std::string(250, 'n'), std::string(200, 'n')},
        {"250EmojiFamilies", repeated(family, 250), repeated(family, 200)},
        // The 200th character carries a combining mark: it stays whole.
        {"combiningMarkAtTheCut", std::string(199, 'n') + eAcute + "tail",
         std::string(199, 'n') + eAcute},
        {"familyAtTheCut", std::string(199, 'n') + family + family, std::string(199, 'n') + family},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name goes in as the open project and as a list entry, because both must be cut
        // alike.
        const json message = with(with(stateMessage(), "project", projectJson("alpha", c.given)),
                                  "projects", json::array({projectJson("alpha", c.given)}));
        const auto state = PageState::fromMessage(message);
        ASSERT_TRUE(state.has_value());
        ASSERT_TRUE(state->project.has_value());
        EXPECT_EQ(state->project->name, c.kept);
        EXPECT_EQ(state->projects, (std::vector<MenuProject>{{"alpha", c.kept}}));
    }
}

// One character may be any length: a name is also cut by bytes, and each of its
// characters to its first 32 code points, before anything shows or stores it.
TEST(PageState, NamesAreBoundedByBytesAndByTheCodePointsOfEachCharacter) {
    const std::string acute = "\xCC\x81";
    const std::string hugeCharacter = "a" + repeated(acute, 100'000);
    // A letter plus 31 marks is 32 code points, the most one character may keep. With 2 bytes a
    // mark that makes 1 + 62 = 63 bytes.
    const std::string keptCharacter = "a" + repeated(acute, 31);
    // 4 bytes a character: 2,048 of them are 200 characters but 8,192 bytes.
    const std::string fourByte = "\xF0\x9F\x98\x80";
    // The three limits act together. In the last row each character shrinks from 132 code points
    // to 32, and then the byte limit keeps 8192 / 63 = 130 of them, 8,190 bytes; a 131st would
    // pass the limit. The row of four-byte characters stops at 200 of them, only 800 bytes, so
    // there the character count decides.
    struct Case {
        const char* name;
        std::string given;
        std::string kept;
    } cases[] = {
        {"oneHugeCharacter", hugeCharacter, keptCharacter},
        {"hugeCharactersInARow", repeated(hugeCharacter, 3) + "b",
         repeated(keptCharacter, 3) + "b"},
        {"200FourByteCharacters", repeated(fourByte, 250), repeated(fourByte, 200)},
        // 200 characters of 63 bytes each would be 12,600 bytes: only whole ones up
        // to 8,192 bytes stay.
        {"byteLimit", repeated(keptCharacter + repeated(acute, 100), 200),
         repeated(keptCharacter, 8192 / keptCharacter.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json message = with(with(stateMessage(), "project", projectJson("alpha", c.given)),
                                  "projects", json::array({projectJson("alpha", c.given)}));
        const auto state = PageState::fromMessage(message);
        ASSERT_TRUE(state.has_value());
        ASSERT_TRUE(state->project.has_value());
        EXPECT_EQ(state->project->name, c.kept);
        // Checks against the class's own constant, while the table spells out 8192, so changing
        // the constant means working out the last row again.
        EXPECT_LE(state->project->name.size(), MenuProject::maxNameBytes);
        EXPECT_EQ(state->projects, (std::vector<MenuProject>{{"alpha", c.kept}}));
    }
}

TEST(PageState, ProjectListKeepsTheUsableEntriesOfAnArrayOfObjects) {
    // Two levels of strictness meet here. One element that is not an object empties the whole
    // list, whereas an object with a bad slug or no name is merely skipped. Repeated slugs are
    // neither merged nor sorted, so a slug is not a unique key in the list.
    struct Case {
        const char* name;
        json projects;
        std::vector<MenuProject> expected;
    } cases[] = {
        {"null", nullptr, {}},
        {"object", json{{"alpha", "Alpha"}}, {}},
        {"text", "alpha", {}},
        {"emptyArray", json::array(), {}},
        {"arrayOfTexts", json::array({"alpha", "beta"}), {}},
        // An array that is not all objects is not a project list at all.
        {"oneNonObjectAmongValidOnes",
         json::array({projectJson("alpha", "Alpha"), 3, projectJson("beta", "Beta")}),
         {}},
        {"unusableObjectsSkipped",
         json::array({projectJson("alpha", "Alpha"), projectJson("bad slug", "Bad"),
                      json{{"slug", "noName"}}, json{{"slug", 5}, {"name", "Five"}}, json::object(),
                      projectJson("beta", "Beta")}),
         {{"alpha", "Alpha"}, {"beta", "Beta"}}},
        {"duplicatesStayInOrder",
         json::array({projectJson("beta", "Beta"), projectJson("alpha", "A"),
                      projectJson("beta", "Beta again")}),
         {{"beta", "Beta"}, {"alpha", "A"}, {"beta", "Beta again"}}},
        {"extraMembersIgnored",
         json::array({json{{"slug", "alpha"}, {"name", "Alpha"}, {"color", "red"}}}),
         {{"alpha", "Alpha"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = PageState::fromMessage(with(stateMessage(), "projects", c.projects));
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->projects, c.expected);
    }
}

// Slugs run from p0 to p(count - 1), so the last slug of a result tells which element the reading
// stopped at: p499 is the 500th.
json numberedProjects(int count) {
    json projects = json::array();
    for (int i = 0; i < count; ++i) {
        projects.push_back(projectJson("p" + std::to_string(i), "Project " + std::to_string(i)));
    }
    return projects;
}

TEST(PageState, OnlyTheFirstFiveHundredProjectElementsAreExamined) {
    // The limit applies to elements examined, not to entries kept.
    struct Case {
        const char* name;
        json projects;
        std::size_t count;
        const char* lastSlug;
    } cases[] = {
        {"exactly500", numberedProjects(500), 500, "p499"},
        {"600Valid", numberedProjects(600), 500, "p499"},
        // A skipped element does not let element 501 move up into the list.
        {"oneSkippedInTheFirst500",
         [] {
             // Index 7 is spoilt but is still an object, so only that entry is lost. The list ends
             // up with 499 entries and still stops at p499, with p500 left out.
             json p = numberedProjects(600);
             p[7]["slug"] = "not a slug";
             return p;
         }(),
         499, "p499"},
        // Element 501 would empty the list if it were looked at.
        {"nonObjectAt501",
         [] {
             // The number lands at index 500, the first element beyond the limit, so neither it
             // nor the valid project after it has any effect.
             json p = numberedProjects(500);
             p.push_back(42);
             p.push_back(projectJson("late", "Late"));
             return p;
         }(),
         500, "p499"},
        {"nonObjectAt500",
         [] {
             // Index 499 is the last element examined, so here the number does count and empties
             // the list. There is then no last slug to compare, hence the null pointer.
             json p = numberedProjects(600);
             p[499] = 42;
             return p;
         }(),
         0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = PageState::fromMessage(with(stateMessage(), "projects", c.projects));
        ASSERT_TRUE(state.has_value());
        // Fatal because back() on an empty vector is undefined; with a wrong size the slug check
        // below must not run.
        ASSERT_EQ(state->projects.size(), c.count);
        if (c.lastSlug != nullptr) {
            EXPECT_EQ(state->projects.back().slug, c.lastSlug);
        }
    }
}

TEST(PageState, SidebarAndThemeAcceptOnlyTheirExactValues) {
    // Only a JSON boolean counts. The text "true" and the number 1 are not converted, and give
    // false like a missing member.
    struct SidebarCase {
        const char* name;
        json value;
        bool collapsed;
    } sidebarCases[] = {
        {"true", true, true}, {"false", false, false},  {"text", "true", false},
        {"number", 1, false}, {"null", nullptr, false}, {"object", json::object(), false},
    };
    for (const auto& c : sidebarCases) {
        SCOPED_TRACE(c.name);
        const auto state =
            PageState::fromMessage(with(stateMessage(), "sidebarCollapsed", c.value));
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->sidebarCollapsed, c.collapsed);
    }

    // The match is exact and case-sensitive: "Dark" is as unknown as "sepia". Values that are not
    // text fall back to system too, without an exception.
    struct ThemeCase {
        const char* name;
        json value;
        PageTheme theme;
    } themeCases[] = {
        {"dark", "dark", PageTheme::dark},       {"light", "light", PageTheme::light},
        {"system", "system", PageTheme::system}, {"capitalised", "Dark", PageTheme::system},
        {"unknown", "sepia", PageTheme::system}, {"number", 3, PageTheme::system},
        {"null", nullptr, PageTheme::system},    {"boolean", true, PageTheme::system},
    };
    for (const auto& c : themeCases) {
        SCOPED_TRACE(c.name);
        const auto state = PageState::fromMessage(with(stateMessage(), "theme", c.value));
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->theme, c.theme);
    }
}

}  // namespace
}  // namespace halcyra
