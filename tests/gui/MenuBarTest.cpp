/*
 * Checks the application's menu bar through the menu model and actions it publishes, without
 * opening a menu. Most tests set a property on bridge_ and read the items or the enabled states
 * straight back, so they rely on the menu bar updating within the call that sets the property,
 * with no main loop run between. The model is compared as text, one line per item, with "--" for a
 * divider, ">" for a submenu and "->" before the action. Later tests pick lines by position, so an
 * item added to a menu shifts their indexes as well as the full list in the first test.
 */
#include "app/MenuBar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gui/MenuTestSupport.h"

namespace halcyra {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using C = MenuCommand;
using Lines = std::vector<std::string>;

// Adds nothing of its own. GoogleTest builds a new fixture for each test, so bridge changes made
// in one do not reach the next.
class MenuBarTest : public test::MenuBarFixture {};

// Open Recent and Appearance appear here as plain items, because a new bridge has neither recent
// projects nor a page. Both become submenus in later tests.
TEST_F(MenuBarTest, MenusAndItemsInOrderWithDividers) {
    // clang-format off
    const Lines expected{
        "Halcyra >",
        "  About Halcyra -> app.about",
        "  Check for Updates\u2026 -> app.checkForUpdates",
        "  --",
        "  Settings\u2026 -> app.settings",
        "  --",
        "  Restart Worker -> app.restartWorker",
        "  Open Logs Folder -> app.openLogsFolder",
        "  Open Data Folder -> app.openDataFolder",
        "  --",
        "  Quit Halcyra -> app.quit",
        "_File >",
        "  New Project\u2026 -> app.newProject",
        "  New Window -> app.newWindow",
        "  --",
        "  New Run\u2026 -> app.newRun",
        "  New Scenario -> app.newScenario",
        "  New Exploration\u2026 -> app.newExploration",
        "  Record a Scenario\u2026 -> app.recordScenario",
        "  Import Tests\u2026 -> app.importTests",
        "  --",
        "  Open Project\u2026 -> app.openProject",
        "  Open Recent -> app.unavailable",
        "  --",
        "  Upload Build\u2026 -> app.uploadBuild",
        "  --",
        "  Close Window -> app.closeWindow",
        "_Edit >",
        "  Undo -> app.undo",
        "  Redo -> app.redo",
        "  --",
        "  Cut -> app.cut",
        "  Copy -> app.copy",
        "  Paste -> app.paste",
        "  Delete -> app.delete",
        "  Select All -> app.selectAll",
        "  --",
        "  Find\u2026 -> app.find",
        "_View >",
        "  Dashboard -> app.dashboard",
        "  Runs -> app.runs",
        "  Issues -> app.issues",
        "  Scenarios -> app.scenarios",
        "  Explorations -> app.explorations",
        "  Map -> app.map",
        "  --",
        "  Collapse Sidebar -> app.toggleSidebar",
        "  Reload Page -> app.reload",
        "  --",
        "  Actual Size -> app.actualSize",
        "  Zoom In -> app.zoomIn",
        "  Zoom Out -> app.zoomOut",
        "  --",
        "  Appearance -> app.unavailable",
        "_Go >",
        "  Back -> app.back",
        "  Forward -> app.forward",
        "  --",
        "  Ask Halcyra -> app.ask",
        "  Search\u2026 -> app.search",
        "_Help >",
        "  Halcyra Help -> app.help",
        "  Keyboard Shortcuts -> app.keyboardShortcuts",
        "  --",
        "  Report an Issue\u2026 -> app.reportIssue",
        "  Export Diagnostics\u2026 -> app.exportDiagnostics",
        "  Open Logs Folder -> app.openLogsFolder",
        "  --",
        "  Acknowledgements -> app.acknowledgements",
    };
    // clang-format on
    EXPECT_THAT(test::describe(bar_->model()), ElementsAreArray(expected));
    // The placeholder items point at this action, and GTK greys out an item whose action is
    // disabled.
    EXPECT_FALSE(enabled(MenuBar::unavailableAction));
}

TEST_F(MenuBarTest, AcceleratorsAreTheLinuxFormsOfTheShortcuts) {
    struct Case {
        C command;
        // Order matters: the first is the one shown in menus, the rest are further keys for the
        // same command.
        Lines accelerators;
    };
    // One per modifier combination and kind of key, and the extras of zoom and history.
    const Case cases[] = {
        {C::newRun, {"<Shift><Control>r"}},
        {C::settings, {"<Control>comma"}},
        {C::newWindow, {"<Control><Alt>n"}},
        {C::toggleSidebar, {"<Control><Super>s"}},
        {C::back, {"<Control>bracketleft", "<Alt>Left"}},
        {C::forward, {"<Control>bracketright", "<Alt>Right"}},
        {C::dashboard, {"<Control>1"}},
        {C::zoomIn, {"<Control>plus", "<Control>equal", "<Control>KP_Add"}},
        {C::zoomOut, {"<Control>minus", "<Control>KP_Subtract"}},
        {C::actualSize, {"<Control>0", "<Control>KP_0"}},
        {C::help, {}},
        {C::keyboardShortcuts, {}},
    };
    for (const auto& [command, accelerators] : cases) {
        const std::string action = "app." + std::string(rawValue(command));
        // The result is a newly allocated, null-terminated array, empty when the action has no
        // keys. The names are copied out before it is freed.
        gchar** found = gtk_application_get_accels_for_action(application_, action.c_str());
        Lines names;
        for (gchar** name = found; *name != nullptr; ++name) names.emplace_back(*name);
        g_strfreev(found);
        EXPECT_EQ(names, accelerators) << action;
    }
    // Every command's own accelerator is the one menus show (the first).
    for (const C command : allMenuCommands) {
        // The function needs its qualifier: from this point on the plain name means the variable
        // being declared.
        const auto shortcut = halcyra::shortcut(command);
        if (!shortcut) continue;
        const std::string action = "app." + std::string(rawValue(command));
        gchar** found = gtk_application_get_accels_for_action(application_, action.c_str());
        // Has to stop the test, since the parser below would otherwise be handed a null string.
        ASSERT_NE(found[0], nullptr) << action;
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(found[0], &key, &modifiers);
        // Going through GTK's own parser and label function compares linuxLabel() with the text
        // GTK itself would display. The label is allocated for the caller, hence the g_free.
        gchar* label = gtk_accelerator_get_label(key, modifiers);
        EXPECT_EQ(label, shortcut->linuxLabel()) << action;
        g_free(label);
        g_strfreev(found);
    }
}

// The editing items show the desktop's keys, but bind none: the focused page or field
// takes them first. With no page and no field to act on, none is enabled.
TEST_F(MenuBarTest, EditingKeysAreShownNotBoundAndWithoutATargetDisabled) {
    // An empty string stands for an item that carries no key at all, as Delete does.
    const std::pair<const char*, const char*> shown[] = {
        {"undo", "<Control>z"},      {"redo", "<Shift><Control>z"}, {"cut", "<Control>x"},
        {"copy", "<Control>c"},      {"paste", "<Control>v"},       {"delete", ""},
        {"selectAll", "<Control>a"},
    };
    GMenuModel* edit = nullptr;
    for (int i = 0; i < g_menu_model_get_n_items(bar_->model()); ++i) {
        if (test::stringAttribute(bar_->model(), i, G_MENU_ATTRIBUTE_LABEL) == "_Edit") {
            // Returns a new reference, which is released after the loops.
            edit = g_menu_model_get_item_link(bar_->model(), i, G_MENU_LINK_SUBMENU);
        }
    }
    ASSERT_NE(edit, nullptr);
    std::map<std::string, std::string> accels;
    // The submenu's direct items are sections, which GTK separates with dividers; the commands lie
    // one level further down.
    for (int s = 0; s < g_menu_model_get_n_items(edit); ++s) {
        GMenuModel* section = g_menu_model_get_item_link(edit, s, G_MENU_LINK_SECTION);
        for (int i = 0; section != nullptr && i < g_menu_model_get_n_items(section); ++i) {
            const auto action = test::stringAttribute(section, i, G_MENU_ATTRIBUTE_ACTION);
            // This attribute only tells the menu which key to print. Binding a key is a separate
            // step on the application, checked below.
            accels[action.value_or("?")] = test::stringAttribute(section, i, "accel").value_or("");
        }
        // g_object_unref must not be given null, which is what an item without a section link
        // returns.
        if (section != nullptr) g_object_unref(section);
    }
    g_object_unref(edit);
    for (const auto& [action, accel] : shown) {
        SCOPED_TRACE(action);
        EXPECT_EQ(accels["app." + std::string(action)], accel);
        gchar** bound = gtk_application_get_accels_for_action(
            application_, ("app." + std::string(action)).c_str());
        // An accelerator bound on the application could take the key away from the text field or
        // page that should handle it.
        EXPECT_EQ(bound[0], nullptr);
        g_strfreev(bound);
        EXPECT_FALSE(enabled(action));
    }
}

// One command and whether it is enabled at each of three stages, in the order the test goes
// through them.
struct Enabling {
    C command;
    bool noWindow;
    bool windowBeforePage;
    bool pageWithProject;
};

TEST_F(MenuBarTest, EnabledStatesFollowTheBridgeContext) {
    // Three patterns recur. Dashboard needs only a window, Search waits for a page with a project,
    // and Restart Worker works at every stage. Actual Size, Back and Check for Updates stay off
    // throughout, because the zoom is at its default and the bridge reports neither history nor an
    // available update check.
    const Enabling cases[] = {
        {C::settings, false, true, true},        {C::newProject, false, true, true},
        {C::newRun, false, true, true},          {C::dashboard, false, true, true},
        {C::openProject, false, false, true},    {C::search, false, false, true},
        {C::find, false, false, true},           {C::reload, false, true, true},
        {C::uploadBuild, false, false, true},    {C::explorations, false, false, true},
        {C::zoomIn, false, true, true},          {C::actualSize, false, false, false},
        {C::back, false, false, false},          {C::checkForUpdates, false, false, false},
        {C::restartWorker, true, true, true},    {C::closeWindow, true, true, true},
        {C::newWindow, true, true, true},        {C::keyboardShortcuts, true, true, true},
        {C::acknowledgements, true, true, true},
    };
    // The pointer to member selects the column, so a single loop serves all three stages.
    auto expectAll = [&](bool Enabling::*column, const char* state) {
        for (const auto& row : cases) {
            EXPECT_EQ(enabled(row.command), row.*column) << rawValue(row.command) << ", " << state;
        }
    };
    expectAll(&Enabling::noWindow, "no window");
    EXPECT_TRUE(enabled(MenuBar::aboutAction));
    // The stages build on each other: the window set here is still there when the page arrives.
    bridge_->hasWindow.set(true);
    expectAll(&Enabling::windowBeforePage, "window before the page's state");
    bridge_->page.set(pageState(true));
    expectAll(&Enabling::pageWithProject, "page with a project");
}

// Properties change one at a time with a check after each, so a property that the menu bar did not
// observe would show as a stale state.
TEST_F(MenuBarTest, EveryBridgePropertyReEvaluatesTheItems) {
    bridge_->hasWindow.set(true);
    bridge_->page.set(pageState(true));
    bridge_->canGoBack.set(true);
    EXPECT_TRUE(enabled(C::back));
    EXPECT_FALSE(enabled(C::forward));
    bridge_->canGoForward.set(true);
    EXPECT_TRUE(enabled(C::forward));
    bridge_->uploading.set(true);
    EXPECT_FALSE(enabled(C::uploadBuild));
    bridge_->canCheckForUpdates.set(true);
    EXPECT_TRUE(enabled(C::checkForUpdates));
    // At the largest step there is nothing left to zoom in to, while Actual Size becomes useful
    // because the zoom is no longer the default.
    bridge_->zoom.set(PageZoom(PageZoom::steps.back()));
    EXPECT_FALSE(enabled(C::zoomIn));
    EXPECT_TRUE(enabled(C::actualSize));
    // canGoBack is still true here, so Back going off shows that the missing window outweighs it.
    bridge_->hasWindow.set(false);
    EXPECT_FALSE(enabled(C::zoomOut));
    EXPECT_FALSE(enabled(C::back));
}

TEST_F(MenuBarTest, ChoosingItemsPerformsCommandsOrCallsTheHooks) {
    int restarts = 0;
    // The hook refers to a local variable, so it must not be called after this test's body has
    // ended.
    bridge_->restartWorker = [&] { ++restarts; };
    activate("restartWorker");
    EXPECT_EQ(restarts, 1);

    activate("newWindow");
    activate("keyboardShortcuts");
    EXPECT_THAT(windowsOpened_, ElementsAre("main", "keyboard-shortcuts"));
    activate(MenuBar::aboutAction);
    EXPECT_EQ(aboutShown_, 1);

    // A disabled item does nothing, even when activated from code.
    EXPECT_FALSE(enabled(C::checkForUpdates));
    activate("checkForUpdates");
    EXPECT_EQ(updateChecks_, 0);
    bridge_->canCheckForUpdates.set(true);
    activate("checkForUpdates");
    // Exactly one: the activation made while the item was disabled was dropped, not kept for
    // later.
    EXPECT_EQ(updateChecks_, 1);
}

TEST_F(MenuBarTest, SidebarItemFollowsThePageState) {
    // Reads the model anew on each call, since the label changes. at() throws if the menu is
    // shorter than expected.
    auto viewItem = [&](int index) { return test::describe(bar_->model(), "_View").at(index); };
    // Six destinations take 0 to 5 and the divider 6, which puts the sidebar item at 7.
    const int sidebar = 7;
    EXPECT_EQ(viewItem(sidebar), "Collapse Sidebar -> app.toggleSidebar");
    auto collapsed = pageState();
    collapsed.sidebarCollapsed = true;
    bridge_->page.set(collapsed);
    EXPECT_EQ(viewItem(sidebar), "Expand Sidebar -> app.toggleSidebar");
    bridge_->page.set(pageState());
    EXPECT_EQ(viewItem(sidebar), "Collapse Sidebar -> app.toggleSidebar");
    // The sidebar is collapsed again first, so that losing the page has a label to change back.
    bridge_->page.set(collapsed);
    bridge_->page.set(std::nullopt);
    EXPECT_EQ(viewItem(sidebar), "Collapse Sidebar -> app.toggleSidebar");
}

TEST_F(MenuBarTest, OpenRecentWithoutAWindowAndClearMenu) {
    const RecentProjects recents({{"shop", "Shop"}, {"my_app", "my_app"}});
    // Stored as well as set on the bridge, so that Clear Menu can be seen to remove both.
    ASSERT_TRUE(recents.store(defaults_));
    bridge_->recents.set(recents);

    auto file = test::describe(bar_->model(), "_File");
    const Lines openRecent(file.begin() + 10, file.begin() + 15);
    EXPECT_THAT(openRecent, ElementsAre("Open Recent >", "  Shop -> app.openRecent(shop)",
                                        // Doubled, so that GTK shows the underscore.
                                        "  my__app -> app.openRecent(my_app)", "  --",
                                        "  Clear Menu -> app.clearRecents"));
    // Opening a project needs a window to show it in; clearing the list does not.
    EXPECT_FALSE(enabled(MenuBar::openRecentAction));
    EXPECT_TRUE(enabled(MenuBar::clearRecentsAction));
    bridge_->hasWindow.set(true);
    EXPECT_TRUE(enabled(MenuBar::openRecentAction));
    bridge_->hasWindow.set(false);

    activate(MenuBar::clearRecentsAction);
    EXPECT_THAT(bridge_->recents.get().entries(), IsEmpty());
    // The stored key is removed altogether rather than left holding an empty list.
    EXPECT_EQ(defaults_.value(RecentProjects::defaultsKey), std::nullopt);
    file = test::describe(bar_->model(), "_File");
    // With no entries the submenu shrinks back to a single placeholder line, so the divider
    // follows directly at 11.
    EXPECT_EQ(file.at(10), "Open Recent -> app.unavailable");
    EXPECT_EQ(file.at(11), "--");
}

TEST_F(MenuBarTest, AppearanceMirrorsThePageThemeAndChoosingOnlyAsks) {
    auto appearance = [&] {
        const auto view = test::describe(bar_->model(), "_View");
        return Lines(view.begin() + 14, view.end());
    };
    EXPECT_THAT(appearance(), ElementsAre("Appearance -> app.unavailable"));
    EXPECT_FALSE(enabled(MenuBar::appearanceAction));
    // Without a page the state falls back to "system", even though the action is disabled.
    EXPECT_EQ(appearanceState(), "system");

    auto dark = pageState();
    dark.theme = PageTheme::dark;
    bridge_->page.set(dark);
    EXPECT_THAT(appearance(),
                ElementsAre("Appearance >", "  System -> app.appearance(system)",
                            "  Light -> app.appearance(light)", "  Dark -> app.appearance(dark)"));
    EXPECT_TRUE(enabled(MenuBar::appearanceAction));
    EXPECT_EQ(appearanceState(), "dark");

    // The page has not answered: the mark stays where the page put it.
    activate(MenuBar::appearanceAction, g_variant_new_string("light"));
    // Choosing a theme only sends a request. The action's state, which places the mark, changes
    // when the page reports a new theme.
    EXPECT_EQ(appearanceState(), "dark");

    auto light = dark;
    light.theme = PageTheme::light;
    bridge_->page.set(light);
    EXPECT_EQ(appearanceState(), "light");

    // The last theme was light, so the return to "system" shows that it is not remembered without
    // a page.
    bridge_->page.set(std::nullopt);
    EXPECT_EQ(appearanceState(), "system");
    EXPECT_THAT(appearance(), ElementsAre("Appearance -> app.unavailable"));
}

TEST_F(MenuBarTest, DestroyingTheMenuBarRemovesItsActionsAndAccelerators) {
    // Gives the application its own hold on the model, so that the destructor has a menu bar to
    // take down.
    gtk_application_set_menubar(application_, bar_->model());
    bar_.reset();
    // The application's action group knows actions by their bare names; the "app." prefix belongs
    // to menu items and accelerators, as in the look-up below.
    EXPECT_FALSE(g_action_group_has_action(G_ACTION_GROUP(application_), "newProject"));
    EXPECT_FALSE(
        g_action_group_has_action(G_ACTION_GROUP(application_), MenuBar::appearanceAction));
    gchar** left = gtk_application_get_accels_for_action(application_, "app.newProject");
    EXPECT_EQ(left[0], nullptr);
    g_strfreev(left);
    EXPECT_EQ(gtk_application_get_menubar(application_), nullptr);
}

}  // namespace
}  // namespace halcyra
