/*
 * Pins the menu's command table and the rules that enable its entries. Each command has a raw
 * value, a title, a section and a requirement, and some also have a message for the page and a
 * path to load instead. isEnabled combines the requirement with the state in a MenuContext, and a
 * few commands add a rule of their own. Several tests walk allMenuCommands and compare by
 * position, so the order of that list is part of what is checked. A new command needs a place in
 * these tables, or the counts stop matching.
 */
#include "core/menu/MenuCommand.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace halcyra {
namespace {

using C = MenuCommand;

// Titles written with the escape so that three full stops in the source could not
// pass for the ellipsis character.
#define ELLIPSIS "\u2026"

// Checks the raw value in both directions, from command to text and back, so a spelling that
// differs between the two lookups is caught.
TEST(MenuCommand, EveryCommandHasItsRawValueAndTitle) {
    struct Case {
        MenuCommand command;
        const char* rawValue;
        const char* title;
    };
    const std::vector<Case> cases{
        {C::checkForUpdates, "checkForUpdates", "Check for Updates" ELLIPSIS},
        {C::settings, "settings", "Settings" ELLIPSIS},
        {C::restartWorker, "restartWorker", "Restart Worker"},
        {C::openLogsFolder, "openLogsFolder", "Open Logs Folder"},
        {C::openDataFolder, "openDataFolder", "Open Data Folder"},
        {C::newProject, "newProject", "New Project" ELLIPSIS},
        {C::newWindow, "newWindow", "New Window"},
        {C::newRun, "newRun", "New Run" ELLIPSIS},
        {C::newScenario, "newScenario", "New Scenario"},
        {C::newExploration, "newExploration", "New Exploration" ELLIPSIS},
        {C::recordScenario, "recordScenario", "Record a Scenario" ELLIPSIS},
        {C::importTests, "importTests", "Import Tests" ELLIPSIS},
        {C::openProject, "openProject", "Open Project" ELLIPSIS},
        {C::uploadBuild, "uploadBuild", "Upload Build" ELLIPSIS},
        {C::closeWindow, "closeWindow", "Close Window"},
        {C::find, "find", "Find" ELLIPSIS},
        {C::dashboard, "dashboard", "Dashboard"},
        {C::runs, "runs", "Runs"},
        {C::issues, "issues", "Issues"},
        {C::scenarios, "scenarios", "Scenarios"},
        {C::explorations, "explorations", "Explorations"},
        {C::map, "map", "Map"},
        {C::toggleSidebar, "toggleSidebar", "Collapse Sidebar"},
        {C::reload, "reload", "Reload Page"},
        {C::zoomIn, "zoomIn", "Zoom In"},
        {C::zoomOut, "zoomOut", "Zoom Out"},
        {C::actualSize, "actualSize", "Actual Size"},
        {C::back, "back", "Back"},
        {C::forward, "forward", "Forward"},
        {C::ask, "ask", "Ask Halcyra"},
        {C::search, "search", "Search" ELLIPSIS},
        {C::help, "help", "Halcyra Help"},
        {C::keyboardShortcuts, "keyboardShortcuts", "Keyboard Shortcuts"},
        {C::exportDiagnostics, "exportDiagnostics", "Export Diagnostics" ELLIPSIS},
        {C::reportIssue, "reportIssue", "Report an Issue" ELLIPSIS},
        {C::acknowledgements, "acknowledgements", "Acknowledgements"},
    };
    // The table above is in the order of the keyboard-shortcuts window.
    ASSERT_EQ(cases.size(), allMenuCommands.size());
    // The size check before this loop ends the test on a mismatch, which keeps allMenuCommands[i]
    // in range. As rows are matched by index, a new command has to be entered at the same position
    // as in allMenuCommands.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(allMenuCommands[i], c.command);
        EXPECT_EQ(rawValue(c.command), c.rawValue);
        EXPECT_EQ(menuCommandFromRawValue(c.rawValue), c.command);
        EXPECT_EQ(title(c.command), c.title);
    }
}

TEST(MenuCommand, RawValuesMatchExactlyOrNotAtAll) {
    // Neither case nor surrounding whitespace is forgiven, and a title is not a raw value.
    // "palette" and "explore" are names the page uses for search and explorations, so they must
    // not be found here either.
    for (const char* text : {"Settings", "SETTINGS", "", " settings", "settings ", "settings\n",
                             "Check for Updates" ELLIPSIS, "palette", "explore"}) {
        EXPECT_EQ(menuCommandFromRawValue(text), std::nullopt) << '"' << text << '"';
    }
    // string_view lengths, not terminators, bound the comparison.
    EXPECT_EQ(menuCommandFromRawValue(std::string_view("settingsX", 8)), C::settings);
}

TEST(MenuCommand, TitlesUseTheEllipsisCharacterNeverThreeFullStops) {
    // The set stores views, not copies, so the text behind each title has to stay alive beyond its
    // own pass of the loop.
    std::set<std::string_view> titles;
    for (const MenuCommand command : allMenuCommands) {
        const std::string_view text = title(command);
        EXPECT_EQ(text.find("..."), std::string_view::npos) << text;
        EXPECT_FALSE(text.ends_with(".")) << text;
        // insert reports false for a value already present, which makes two commands with the same
        // title fail here.
        EXPECT_TRUE(titles.insert(text).second) << "two commands titled " << text;
    }
}

// The second argument of title says whether the sidebar is collapsed. Leaving it out must equal
// passing false, and for every command but toggleSidebar passing true changes nothing.
TEST(MenuCommand, OnlyTheSidebarCommandChangesTitleWhenCollapsed) {
    for (const MenuCommand command : allMenuCommands) {
        SCOPED_TRACE(std::string(rawValue(command)));
        EXPECT_EQ(title(command, false), title(command));
        if (command == C::toggleSidebar) {
            EXPECT_EQ(title(command, true), "Expand Sidebar");
        } else {
            EXPECT_EQ(title(command, true), title(command));
        }
    }
}

// A page command is a set of key and value pairs sent to the page; the commands that open a
// section share "go" and name the section under "page". A fallback path is the exception:
// settings, newProject, newRun, dashboard and reportIssue have one, and each of them has a page
// command as well.
TEST(MenuCommand, PageCommandsAndFallbackPaths) {
    struct Case {
        MenuCommand command;
        std::optional<PageCommand> pageCommand;
        std::optional<std::string_view> fallbackPath;
    };
    const std::vector<Case> cases{
        {C::settings, PageCommand{{"command", "settings"}}, "/settings"},
        {C::newProject, PageCommand{{"command", "newProject"}}, "/onboarding"},
        {C::newRun, PageCommand{{"command", "newRun"}}, "/runs/new"},
        {C::newScenario, PageCommand{{"command", "newScenario"}}, std::nullopt},
        {C::newExploration, PageCommand{{"command", "newExploration"}}, std::nullopt},
        {C::recordScenario, PageCommand{{"command", "recordScenario"}}, std::nullopt},
        {C::importTests, PageCommand{{"command", "importTests"}}, std::nullopt},
        {C::find, PageCommand{{"command", "find"}}, std::nullopt},
        {C::dashboard, PageCommand{{"command", "go"}, {"page", "dashboard"}}, "/dashboard"},
        {C::runs, PageCommand{{"command", "go"}, {"page", "runs"}}, std::nullopt},
        {C::issues, PageCommand{{"command", "go"}, {"page", "issues"}}, std::nullopt},
        {C::scenarios, PageCommand{{"command", "go"}, {"page", "scenarios"}}, std::nullopt},
        // The page's names differ from the commands' here.
        {C::explorations, PageCommand{{"command", "go"}, {"page", "explore"}}, std::nullopt},
        {C::search, PageCommand{{"command", "palette"}}, std::nullopt},
        {C::map, PageCommand{{"command", "go"}, {"page", "map"}}, std::nullopt},
        {C::toggleSidebar, PageCommand{{"command", "toggleSidebar"}}, std::nullopt},
        {C::ask, PageCommand{{"command", "ask"}}, std::nullopt},
        // Needs nothing and still has both.
        {C::reportIssue, PageCommand{{"command", "feedback"}, {"kind", "issue"}},
         "/settings?tab=feedback&compose=issue"},
    };
    // Collects the commands of the table so that the loop after it can test all the others. A
    // command that gains a page command or a path without gaining a row fails there.
    std::set<MenuCommand> listed;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.command)));
        listed.insert(c.command);
        EXPECT_EQ(pageCommand(c.command), c.pageCommand);
        EXPECT_EQ(fallbackPath(c.command), c.fallbackPath);
    }
    // Everything else, e.g. openProject and uploadBuild, is the shell's own business.
    for (const MenuCommand command : allMenuCommands) {
        if (listed.contains(command)) continue;
        SCOPED_TRACE(std::string(rawValue(command)));
        EXPECT_EQ(pageCommand(command), std::nullopt);
        EXPECT_EQ(fallbackPath(command), std::nullopt);
    }
}

// The requirement is not the whole enabling rule. Settings requires a page here, yet the enabling
// tests expect it to work with just a window, because it has a fallback path. Likewise
// checkForUpdates requires nothing but still waits for the updater.
TEST(MenuCommand, SectionsAndRequirements) {
    struct Case {
        MenuSection section;
        MenuRequirement requirement;
        std::vector<MenuCommand> commands;
    };
    using S = MenuSection;
    using R = MenuRequirement;
    const std::vector<Case> cases{
        {S::app,
         R::nothing,
         {C::checkForUpdates, C::restartWorker, C::openLogsFolder, C::openDataFolder}},
        {S::app, R::page, {C::settings}},
        {S::file, R::page, {C::newProject, C::newRun, C::newExploration, C::openProject}},
        {S::file, R::nothing, {C::newWindow, C::closeWindow}},
        {S::file, R::project, {C::newScenario, C::recordScenario, C::importTests, C::uploadBuild}},
        {S::edit, R::page, {C::find}},
        {S::view, R::page, {C::dashboard, C::runs, C::issues, C::scenarios, C::toggleSidebar}},
        {S::view, R::project, {C::explorations, C::map}},
        {S::view, R::window, {C::reload, C::zoomIn, C::zoomOut, C::actualSize}},
        {S::go, R::window, {C::back, C::forward}},
        {S::go, R::page, {C::ask, C::search}},
        {S::help,
         R::nothing,
         {C::help, C::keyboardShortcuts, C::exportDiagnostics, C::reportIssue,
          C::acknowledgements}},
    };
    // Together with the size check at the end, this proves that the table covers each command
    // once: a duplicate fails at the insert, a forgotten command at the count.
    std::set<MenuCommand> seen;
    for (const Case& c : cases) {
        for (const MenuCommand command : c.commands) {
            SCOPED_TRACE(std::string(rawValue(command)));
            EXPECT_TRUE(seen.insert(command).second);
            EXPECT_EQ(section(command), c.section);
            EXPECT_EQ(requirement(command), c.requirement);
        }
    }
    EXPECT_EQ(seen.size(), allMenuCommands.size());
}

// The keyboard-shortcuts window lists commands in declaration order under section
// headings; a command out of its section's run would start a second heading.
TEST(MenuCommand, DeclarationOrderKeepsEachSectionTogether) {
    // Holds one entry for each unbroken run of a section. If a file command stood among the view
    // commands, the list would read file, view, file, view and no longer equal allMenuSections.
    std::vector<MenuSection> runs;
    for (const MenuCommand command : allMenuCommands) {
        if (runs.empty() || runs.back() != section(command)) runs.push_back(section(command));
    }
    EXPECT_EQ(runs, std::vector<MenuSection>(allMenuSections.begin(), allMenuSections.end()));
}

// The raw value of a section doubles as its heading, so the app section is found under "Halcyra"
// and not under "app".
TEST(MenuSection, RawValuesAreTheTitlesInOrder) {
    const std::vector<std::pair<MenuSection, const char*>> expected{
        {MenuSection::app, "Halcyra"}, {MenuSection::file, "File"}, {MenuSection::edit, "Edit"},
        {MenuSection::view, "View"},   {MenuSection::go, "Go"},     {MenuSection::help, "Help"},
    };
    // Has to stop the test on a mismatch, since the loop indexes allMenuSections by the length of
    // the expected list.
    ASSERT_EQ(allMenuSections.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(allMenuSections[i], expected[i].first);
        EXPECT_EQ(rawValue(expected[i].first), expected[i].second);
        EXPECT_EQ(menuSectionFromRawValue(expected[i].second), expected[i].first);
    }
    // "file" and "File " show that case and a trailing space both count; "app" is the enumerator's
    // name, not its raw value.
    for (const char* text : {"file", "FILE", "app", "Window", "", "File "}) {
        EXPECT_EQ(menuSectionFromRawValue(text), std::nullopt) << '"' << text << '"';
    }
}

// ---- Enabling rule ----

std::vector<std::string> enabledIn(const MenuContext& context) {
    std::vector<std::string> names;
    for (const MenuCommand command : allMenuCommands) {
        if (isEnabled(command, context)) names.emplace_back(rawValue(command));
    }
    return names;
}

// Walks allMenuCommands rather than the set, so the output order does not depend on how the set
// sorts its elements. Text is returned instead of enumerators so that a failed comparison prints
// readable names.
std::vector<std::string> names(const std::set<MenuCommand>& commands) {
    std::vector<std::string> out;
    for (const MenuCommand command : allMenuCommands) {
        if (commands.contains(command)) out.emplace_back(rawValue(command));
    }
    return out;
}

// Lets a table row be written as a sum of groups. The left set is taken by value, so a chain of
// unions works on a copy and the shared constants stay unchanged; a command in both sets appears
// once.
std::set<MenuCommand> operator+(std::set<MenuCommand> a, const std::set<MenuCommand>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Commands that need nothing and have no rule of their own.
const std::set<MenuCommand> alwaysOn{
    C::restartWorker,     C::openLogsFolder,    C::openDataFolder,
    C::newWindow,         C::closeWindow,       C::help,
    C::keyboardShortcuts, C::exportDiagnostics, C::reportIssue,
    C::acknowledgements,
};
// Page commands that can load a page of their own before the page reports.
const std::set<MenuCommand> withFallback{C::settings, C::newProject, C::newRun, C::dashboard};
// These become available once a page has reported, with or without a project. None of them has a
// fallback path, so a window alone does not enable them.
const std::set<MenuCommand> pageOnly{C::newExploration, C::openProject, C::find,
                                     C::runs,           C::issues,      C::scenarios,
                                     C::toggleSidebar,  C::ask,         C::search};
// uploadBuild also needs a project but is left out, because a running upload switches it off; the
// rows below add it where it applies.
const std::set<MenuCommand> projectOnly{C::newScenario, C::recordScenario, C::importTests,
                                        C::explorations, C::map};

// Each row builds on the groups above: alwaysOn holds in every context, withFallback joins as soon
// as there is a window or a page report, pageOnly needs the report, and projectOnly needs the
// report and a project.
TEST(MenuCommandEnabling, FollowsWhatTheContextHolds) {
    struct Case {
        const char* name;
        MenuContext context;
        std::set<MenuCommand> enabled;
    };
    // Rows that leave the zoom unset expect actualSize to be off, so the default zoom has to count
    // as actual size. The last row sets 1.25, a value at which all three zoom commands are on, and
    // leaves uploading unset because an upload would disable uploadBuild.
    const std::vector<Case> cases{
        {"no window at all", {}, alwaysOn},
        {"no window, but the updater is ready",
         {.canCheckForUpdates = true},
         alwaysOn + std::set{C::checkForUpdates}},
        // Reload and the zoom commands need only the window; actual size is
        // already the zoom.
        {"a window whose page has not reported",
         {.hasWindow = true},
         alwaysOn + withFallback + std::set{C::reload, C::zoomIn, C::zoomOut}},
        {"a page without a project",
         {.hasWindow = true, .hasPage = true},
         alwaysOn + withFallback + pageOnly + std::set{C::reload, C::zoomIn, C::zoomOut}},
        {"a page with a project",
         {.hasWindow = true, .hasPage = true, .hasProject = true},
         alwaysOn + withFallback + pageOnly + projectOnly +
             std::set{C::uploadBuild, C::reload, C::zoomIn, C::zoomOut}},
        {"a page with a project while a build uploads",
         {.hasWindow = true, .hasPage = true, .hasProject = true, .uploading = true},
         alwaysOn + withFallback + pageOnly + projectOnly +
             std::set{C::reload, C::zoomIn, C::zoomOut}},
        // A project without a reported page is not trusted.
        {"a project flag without a page",
         {.hasWindow = true, .hasProject = true},
         alwaysOn + withFallback + std::set{C::reload, C::zoomIn, C::zoomOut}},
        // Page and project commands read the page's report, not the window; the
        // window's own commands do not.
        {"a page report without a window",
         {.hasPage = true, .hasProject = true, .canGoBack = true, .zoom = 2.0},
         alwaysOn + withFallback + pageOnly + projectOnly + std::set{C::uploadBuild}},
        {"everything",
         {.hasWindow = true,
          .hasPage = true,
          .hasProject = true,
          .canGoBack = true,
          .canGoForward = true,
          .zoom = 1.25,
          .canCheckForUpdates = true},
         std::set(allMenuCommands.begin(), allMenuCommands.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is exact: a command enabled by mistake fails it just as a missing one
        // does.
        EXPECT_EQ(enabledIn(c.context), names(c.enabled));
    }
}

TEST(MenuCommandEnabling, ZoomCommandsStopAtTheEndsAndAtActualSize) {
    struct Case {
        bool hasWindow;
        double zoom;
        bool zoomIn, zoomOut, actualSize;
    };
    for (const Case& c : {
             Case{true, 3.0, false, true, true},
             Case{true, 2.5, true, true, true},
             Case{true, 0.5, true, false, true},
             Case{true, 0.67, true, true, true},
             Case{true, 1.0, true, true, false},
             Case{true, 1.1, true, true, true},
             Case{true, 0.9, true, true, true},
             Case{false, 1.25, false, false, false},
             Case{false, 1.0, false, false, false},
         }) {
        SCOPED_TRACE(testing::Message() << "window " << c.hasWindow << ", zoom " << c.zoom);
        // Neither the page nor the project matters to the zoom.
        for (const bool hasPage : {false, true}) {
            const MenuContext context{.hasWindow = c.hasWindow,
                                      .hasPage = hasPage,
                                      .hasProject = hasPage,
                                      .zoom = c.zoom};
            EXPECT_EQ(isEnabled(C::zoomIn, context), c.zoomIn);
            EXPECT_EQ(isEnabled(C::zoomOut, context), c.zoomOut);
            EXPECT_EQ(isEnabled(C::actualSize, context), c.actualSize);
        }
    }
}

// Runs all eight combinations of the three flags. The page is held as reported throughout, so the
// outcome depends on the window and the history alone.
TEST(MenuCommandEnabling, HistoryCommandsNeedTheWindowAndTheWayToGo) {
    for (const bool hasWindow : {false, true}) {
        for (const bool canGoBack : {false, true}) {
            for (const bool canGoForward : {false, true}) {
                SCOPED_TRACE(testing::Message() << "window " << hasWindow << ", back " << canGoBack
                                                << ", forward " << canGoForward);
                const MenuContext context{.hasWindow = hasWindow,
                                          .hasPage = true,
                                          .canGoBack = canGoBack,
                                          .canGoForward = canGoForward};
                // Each direction reads its own flag: with a window, canGoBack true and
                // canGoForward false, back is on and forward is off.
                EXPECT_EQ(isEnabled(C::back, context), hasWindow && canGoBack);
                EXPECT_EQ(isEnabled(C::forward, context), hasWindow && canGoForward);
            }
        }
    }
}

// A window with a page and a project does not enable the command, and the updater's flag does so
// without any of them.
TEST(MenuCommandEnabling, CheckForUpdatesFollowsTheUpdaterAlone) {
    const MenuContext nothing{};
    const MenuContext busyWindow{.hasWindow = true, .hasPage = true, .hasProject = true};
    EXPECT_FALSE(isEnabled(C::checkForUpdates, nothing));
    EXPECT_FALSE(isEnabled(C::checkForUpdates, busyWindow));
    EXPECT_TRUE(isEnabled(C::checkForUpdates, MenuContext{.canCheckForUpdates = true}));
}

// Each variant differs from base in a single field, so a comparison that skipped a field would
// fail on the variant for it. A field added to MenuContext needs a variant here.
TEST(MenuContext, EqualOnlyWhenEveryFieldIsEqual) {
    // Designated initializers must follow the order in which the fields are declared; a field left
    // out takes its default.
    const MenuContext base{.hasWindow = true, .zoom = 1.25};
    EXPECT_EQ(base, (MenuContext{.hasWindow = true, .zoom = 1.25}));
    const std::vector<MenuContext> variants{
        {.zoom = 1.25},
        {.hasWindow = true, .hasPage = true, .zoom = 1.25},
        {.hasWindow = true, .hasProject = true, .zoom = 1.25},
        {.hasWindow = true, .canGoBack = true, .zoom = 1.25},
        {.hasWindow = true, .canGoForward = true, .zoom = 1.25},
        {.hasWindow = true, .zoom = 1.5},
        {.hasWindow = true, .zoom = 1.25, .uploading = true},
        {.hasWindow = true, .zoom = 1.25, .canCheckForUpdates = true},
    };
    for (const MenuContext& other : variants) EXPECT_NE(base, other);
}

}  // namespace
}  // namespace halcyra
