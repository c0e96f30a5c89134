/*
 * Checks the list of recently opened projects, from its in-memory rules to its stored form.
 * Recording, pruning and updating each give a new list, so the tests can chain calls and compare
 * entries. A page state first prunes the list against the projects the page shows and then records
 * the open one. Storing goes through the coded JSON form, and loading turns unusable data into an
 * empty list instead of reporting an error.
 */
#include "core/menu/RecentProjects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/menu/PageState.h"
#include "core/platform/testing/FakeUserDefaults.h"

namespace halcyra {
namespace {

using Projects = std::vector<MenuProject>;

// Gives consecutive entries whose slug and name both carry the index: numbered(0, 12) runs from p0
// to p11. Equal ranges compare equal, so a test can state the expected survivors as a shorter
// range.
Projects numbered(int first, int count) {
    Projects projects;
    for (int i = first; i < first + count; ++i) {
        projects.push_back({"p" + std::to_string(i), "Project " + std::to_string(i)});
    }
    return projects;
}

// The constructor cuts the list to ten but checks neither slugs nor duplicates. Slug checks belong
// to decoding, and removal of duplicates to recording.
TEST(RecentProjects, KeepsTheFirstTenGivenWithoutValidating) {
    EXPECT_EQ(RecentProjects(numbered(0, 12)).entries(), numbered(0, 10));
    const Projects unchecked{{"not a slug", "X"}, {"not a slug", "X"}};
    EXPECT_EQ(RecentProjects(unchecked).entries(), unchecked);
}

// Identity is the slug alone. Recording removes each entry with that slug, puts the new one in
// front with its new name, and leaves the others in their order.
TEST(RecentProjects, RecordingPutsTheProjectFirstOnce) {
    struct Case {
        const char* name;
        Projects before;
        MenuProject recorded;
        Projects after;
    } cases[] = {
        {"intoEmpty", {}, {"a", "A"}, {{"a", "A"}}},
        {"newOne", {{"a", "A"}, {"b", "B"}}, {"c", "C"}, {{"c", "C"}, {"a", "A"}, {"b", "B"}}},
        {"alreadyThirdWithANewName",
         {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}},
         {"c", "C renamed"},
         {{"c", "C renamed"}, {"a", "A"}, {"b", "B"}, {"d", "D"}}},
        {"alreadyFirst", {{"a", "A"}, {"b", "B"}}, {"a", "A"}, {{"a", "A"}, {"b", "B"}}},
        {"fullListDropsTheOldest",
         numbered(0, 10),
         {"new", "New"},
         [] {
             // Only p0 to p8 follow the new entry: with ten already present, an eleventh pushes
             // out p9 at the end.
             Projects p{{"new", "New"}};
             for (const auto& e : numbered(0, 9)) p.push_back(e);
             return p;
         }()},
        {"fullListMovingItsLastDropsNothing",
         numbered(0, 10),
         {"p9", "Nine"},
         [] {
             // Here p9 is itself the recorded project, so it leaves the last place before entering
             // the first. The count stays at ten and p0 to p8 all survive.
             Projects p{{"p9", "Nine"}};
             for (const auto& e : numbered(0, 9)) p.push_back(e);
             return p;
         }()},
        // Duplicates that came from elsewhere all give way to the recorded one.
        {"everyOlderCopyGoes",
         {{"a", "A1"}, {"b", "B"}, {"a", "A2"}},
         {"a", "A3"},
         {{"a", "A3"}, {"b", "B"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecentProjects(c.before).recording(c.recorded).entries(), c.after);
    }
}

// An empty page list means there is nothing to compare against and keeps the recents whole. A page
// list that is not empty but matches nothing clears them, so the two cases must stay distinct.
TEST(RecentProjects, PruningKeepsWhatThePageStillListsUnderItsCurrentName) {
    const Projects recents{{"a", "A"}, {"b", "B"}, {"c", "C"}};
    struct Case {
        const char* name;
        Projects page;
        Projects after;
    } cases[] = {
        {"emptyPageListChangesNothing", {}, recents},
        {"pageListsNoneOfThem", {{"x", "X"}, {"y", "Y"}}, {}},
        {"pageListsAll", {{"c", "C"}, {"b", "B"}, {"a", "A"}}, recents},
        {"keepsRecentOrderNotPageOrder", {{"c", "C"}, {"a", "A"}}, {{"a", "A"}, {"c", "C"}}},
        {"renamedInThePage", {{"b", "B renamed"}, {"a", "A"}}, {{"a", "A"}, {"b", "B renamed"}}},
        {"sameSlugTwiceTakesTheFirstName", {{"b", "First"}, {"b", "Second"}}, {{"b", "First"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecentProjects(recents).pruned(c.page).entries(), c.after);
    }
    // Duplicates already in the list each stay, each renamed.
    EXPECT_EQ(RecentProjects({{"a", "Old"}, {"a", "Older"}}).pruned({{"a", "New"}}).entries(),
              (Projects{{"a", "New"}, {"a", "New"}}));
}

// In the listedAndOpen row, pruning drops "gone" and renames b to B2, leaving a and b; recording
// then moves b to the front. With no page projects and no open project, neither step changes
// anything.
TEST(RecentProjects, APageStatePrunesThenRecordsItsOpenProject) {
    const RecentProjects recents({{"a", "A"}, {"b", "B"}, {"gone", "Gone"}});
    struct Case {
        const char* name;
        PageState state;
        Projects after;
    } cases[] = {
        {"noProjectsNoOpenProject", PageState{"/", std::nullopt, {}, false, PageTheme::system},
         recents.entries()},
        {"openProjectNotYetListed",
         PageState{"/", PageState::Current{"c", "C"}, {}, false, PageTheme::system},
         {{"c", "C"}, {"a", "A"}, {"b", "B"}, {"gone", "Gone"}}},
        {"listedAndOpen",
         PageState{"/",
                   PageState::Current{"b", "B2"},
                   {{"a", "A"}, {"b", "B2"}},
                   false,
                   PageTheme::system},
         {{"b", "B2"}, {"a", "A"}}},
        // What the shell compares to decide that nothing needs writing.
        {"nothingNew",
         PageState{"/",
                   PageState::Current{"a", "A"},
                   {{"a", "A"}, {"b", "B"}, {"gone", "Gone"}},
                   false,
                   PageTheme::system},
         recents.entries()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recents.updated(c.state).entries(), c.after);
    }
}

// The order of members is part of the expected bytes. A default nlohmann::json object sorts its
// keys, which would put name before slug, so the encoder cannot simply dump one.
TEST(RecentProjects, EncodesCompactlyWithSlugBeforeName) {
    struct Case {
        const char* name;
        Projects entries;
        std::string bytes;
    } cases[] = {
        {"empty", {}, R"({"entries":[]})"},
        {"two",
         {{"b", "Beta"}, {"a", "Alpha"}},
         R"({"entries":[{"slug":"b","name":"Beta"},{"slug":"a","name":"Alpha"}]})"},
        {"escapes", {{"q", "say \"hi\"\n"}}, R"({"entries":[{"slug":"q","name":"say \"hi\"\n"}]})"},
        {"unicode",
         {{"u", "caf\xC3\xA9"}},
         "{\"entries\":[{\"slug\":\"u\",\"name\":\"caf\xC3\xA9\"}]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecentProjects recents(c.entries);
        EXPECT_EQ(recents.encoded(), c.bytes);
        // Decoding the expected text must give back an equal list, which also covers the escaped
        // quote, the newline and the two-byte character.
        EXPECT_EQ(RecentProjects::decoded(c.bytes), recents);
    }
    // The byte 0xFF cannot occur in UTF-8, so there is no valid JSON text for this name and the
    // result is empty rather than an exception.
    EXPECT_EQ(RecentProjects(Projects{{"bad", "\xFF"}}).encoded(), std::nullopt);
}

// Two levels of strictness apply. A wrong shape, such as a missing name or a null slug, empties
// the whole list even when other entries are good. A slug that is text but not valid costs only
// its own entry, so a and d survive around "b c".
TEST(RecentProjects, DecodingNeverFailsAndTrustsNothingMalformed) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;
        Projects entries;
    } cases[] = {
        {"noBytes", std::nullopt, {}},
        {"emptyBytes", "", {}},
        {"notJson", "recent projects", {}},
        {"truncated", R"({"entries":[{"slug":"a","name":"A"})", {}},
        {"array", R"([{"slug":"a","name":"A"}])", {}},
        {"noEntries", R"({"projects":[]})", {}},
        {"entriesNotArray", R"({"entries":{"slug":"a","name":"A"}})", {}},
        {"secondEntryLacksName", R"({"entries":[{"slug":"a","name":"A"},{"slug":"b"}]})", {}},
        {"nameNotText", R"({"entries":[{"slug":"a","name":"A"},{"slug":"b","name":2}]})", {}},
        {"slugNull", R"({"entries":[{"slug":null,"name":"A"}]})", {}},
        {"entryNotObject", R"({"entries":[{"slug":"a","name":"A"},"b"]})", {}},
        {"notUtf8", "{\"entries\":[{\"slug\":\"a\",\"name\":\"\xFF\"}]}", {}},
        {"invalidSlugDroppedOthersKept",
         R"({"entries":[{"slug":"a","name":"A"},{"slug":"b c","name":"BC"},{"slug":"d","name":"D"}]})",
         {{"a", "A"}, {"d", "D"}}},
        {"anyMemberOrderAndExtraMembers",
         R"({"version":2,"entries":[{"name":"A","slug":"a","pinned":true}]})",
         {{"a", "A"}}},
        {"namesNotCutDuplicatesKept",
         R"({"entries":[{"slug":"a","name":")" + std::string(250, 'n') +
             R"("},{"slug":"a","name":""}]})",
         {{"a", std::string(250, 'n')}, {"a", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The view borrows the text held in cases, which outlives the call. The absent case has to
        // stay an empty optional, distinct from a view of zero bytes.
        const auto bytes =
            c.bytes ? std::optional<std::string_view>(*c.bytes) : std::optional<std::string_view>();
        EXPECT_EQ(RecentProjects::decoded(bytes).entries(), c.entries);
    }
}

// A name stored whole by an older version must not stall the menus at each launch:
// it comes back held to the byte limit, each character to its first code points.
TEST(RecentProjects, DecodingBoundsOverlongStoredNames) {
    // One visible character built from a base letter and 100,000 combining accents of two bytes
    // each, 200,001 bytes in all. The kept form has the letter and 31 accents, which is 32 code
    // points in 63 bytes.
    std::string hugeCharacter = "a";
    std::string keptCharacter = "a";
    for (int i = 0; i < 100'000; ++i) hugeCharacter += "\xCC\x81";
    for (int i = 0; i < 31; ++i) keptCharacter += "\xCC\x81";
    const std::string longAscii(3 * MenuProject::maxNameBytes, 'n');
    const nlohmann::json stored = {
        {"entries",
         {{{"slug", "a"}, {"name", hugeCharacter + "b"}}, {{"slug", "b"}, {"name", longAscii}}}}};
    // The "b" after the huge character survives, which shows that the character is shortened
    // before the byte limit cuts the name. The plain ASCII name has no such characters and is cut
    // at the limit alone.
    EXPECT_EQ(
        RecentProjects::decoded(stored.dump()).entries(),
        (Projects{{"a", keptCharacter + "b"}, {"b", std::string(MenuProject::maxNameBytes, 'n')}}));
}

// Built by hand: the value type itself never holds more than ten entries.
std::string codedList(const Projects& projects) {
    // Starting from an explicit array makes an empty list encode as [] and not as null.
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& p : projects) entries.push_back({{"slug", p.slug}, {"name", p.name}});
    return nlohmann::json{{"entries", entries}}.dump();
}

TEST(RecentProjects, DecodingCutsToTenAfterDroppingInvalidSlugs) {
    EXPECT_EQ(RecentProjects::decoded(codedList(numbered(0, 12))).entries(), numbered(0, 10));

    // Eleven entries with the invalid one in front: cutting to ten before dropping it would leave
    // only p0 to p8.
    Projects withInvalid{{"bad slug", "Bad"}};
    for (const auto& e : numbered(0, 10)) withInvalid.push_back(e);
    EXPECT_EQ(RecentProjects::decoded(codedList(withInvalid)).entries(), numbered(0, 10));
}

TEST(RecentProjects, UnreadableStoredValuesReadAsEmptyAndAreLeftAlone) {
    struct Case {
        const char* name;
        nlohmann::json stored;
    } cases[] = {
        {"garbageText", "garbage"},
        {"number", 3},
        {"emptyObject", nlohmann::json::object()},
        {"oneBadEntry",
         nlohmann::json{{"entries", {{{"slug", "a"}, {"name", "A"}}, {{"slug", "b"}}}}}},
        {"badEntryAsBytes", R"({"entries":[{"slug":"a"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeUserDefaults defaults;
        defaults.set(RecentProjects::defaultsKey, c.stored);
        // Taken after the setup write, so that the later comparison counts only writes made by
        // loading or updating.
        const int writes = defaults.writeCount();

        const RecentProjects loaded = RecentProjects::load(defaults);
        EXPECT_TRUE(loaded.entries().empty());
        // A state that brings nothing new leaves the list as loaded, so the stored
        // value stays for someone to recover until a real list replaces it.
        EXPECT_EQ(loaded.updated(PageState{"/", std::nullopt, {}, false, PageTheme::system}),
                  loaded);
        EXPECT_EQ(defaults.writeCount(), writes);
        // Compares the stored value itself, since an unchanged write count would not show what the
        // key now holds.
        EXPECT_EQ(defaults.value("menu.recentProjects"), c.stored);
    }
}

TEST(RecentProjects, StoresTheCodedFormAndLoadsItBack) {
    testing::FakeUserDefaults defaults;
    EXPECT_TRUE(RecentProjects::load(defaults).entries().empty());

    const RecentProjects recents({{"b", "Beta"}, {"a", "Alpha"}});
    EXPECT_TRUE(recents.store(defaults));
    // Defaults hold a JSON structure and not a text, so the coded bytes are parsed first. Object
    // comparison ignores the order in which members were written.
    EXPECT_EQ(defaults.value("menu.recentProjects"), nlohmann::json::parse(*recents.encoded()));
    EXPECT_EQ(RecentProjects::load(defaults), recents);

    // The coded bytes held as a text read the same.
    defaults.set(RecentProjects::defaultsKey, *recents.encoded());
    EXPECT_EQ(RecentProjects::load(defaults), recents);

    // A list that cannot be encoded does not leave the previous one behind.
    EXPECT_FALSE(RecentProjects(Projects{{"x", "\xFF"}}).store(defaults));
    // A failed store removes the key. Otherwise the next load would bring back the older list as
    // if it were current.
    EXPECT_FALSE(defaults.hasPersisted(RecentProjects::defaultsKey));
}

}  // namespace
}  // namespace halcyra
