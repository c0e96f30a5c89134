/*
 * Answers what the menus need to know about a command: its title, shortcut, section, requirement,
 * page message and fallback path, and whether it may run now. The constant table has one row per
 * command, indexed by the command's enum value, and the small lookups below turn a row's compact
 * fields into the values callers get. Nothing here changes at run time, so results depend on the
 * arguments alone. Enabling first settles the commands that depend on live context such as zoom or
 * a running upload, then falls back to the requirement in the row.
 */
#include "core/menu/MenuCommand.h"

#include <cstddef>
#include <utility>

namespace halcyra {
namespace {

using Modifier = MenuShortcut::Modifier;

// Modifier sets as bits (1 << raw value) so that the table below stays constant.
constexpr unsigned bit(Modifier modifier) {
    // The raw value is a bit position, so each modifier gets a bit of its own and sets combine
    // with `|`. `shortcut` tests the same bits to get the modifiers back.
    return 1u << static_cast<unsigned>(modifier);
}
constexpr unsigned cmd = bit(Modifier::command);
// Key and modifiers together tell shortcuts apart: U'n' stands in the table with `cmd`, `shiftCmd`
// and `optionCmd` for three different commands. The compile-time check looks at row order only, so
// compare both fields when giving a command a shortcut.
constexpr unsigned shiftCmd = bit(Modifier::shift) | cmd;
constexpr unsigned optionCmd = bit(Modifier::option) | cmd;
constexpr unsigned controlCmd = bit(Modifier::control) | cmd;

using Field = std::pair<std::string_view, std::string_view>;

struct Row {
    // Must equal the row's own index; `menuCommandFromRawValue` also returns it as its result.
    MenuCommand command;
    std::string_view rawValue;
    std::string_view title;
    char32_t key;  // 0: no shortcut
    // An OR of `bit` values, read only when `key` is not 0.
    unsigned modifiers;
    MenuSection section;
    MenuRequirement requirement;
    // Up to two members; an empty name ends the list, and no members means no
    // page command.
    std::array<Field, 2> pageCommand;
    std::string_view fallbackPath;  // empty: none
};

using S = MenuSection;
using R = MenuRequirement;

// clang-format off
constexpr std::array<Row, 36> rows{{
    {MenuCommand::checkForUpdates, "checkForUpdates", "Check for Updates…", 0, 0, S::app, R::nothing, {}, ""},
    {MenuCommand::settings, "settings", "Settings…", U',', cmd, S::app, R::page, {{{"command", "settings"}}}, "/settings"},
    {MenuCommand::restartWorker, "restartWorker", "Restart Worker", 0, 0, S::app, R::nothing, {}, ""},
    {MenuCommand::openLogsFolder, "openLogsFolder", "Open Logs Folder", 0, 0, S::app, R::nothing, {}, ""},
    {MenuCommand::openDataFolder, "openDataFolder", "Open Data Folder", 0, 0, S::app, R::nothing, {}, ""},
    {MenuCommand::newProject, "newProject", "New Project…", U'n', cmd, S::file, R::page, {{{"command", "newProject"}}}, "/onboarding"},
    {MenuCommand::newWindow, "newWindow", "New Window", U'n', optionCmd, S::file, R::nothing, {}, ""},
    {MenuCommand::newRun, "newRun", "New Run…", U'r', shiftCmd, S::file, R::page, {{{"command", "newRun"}}}, "/runs/new"},
    {MenuCommand::newScenario, "newScenario", "New Scenario", U'n', shiftCmd, S::file, R::project, {{{"command", "newScenario"}}}, ""},
    {MenuCommand::newExploration, "newExploration", "New Exploration…", U'e', shiftCmd, S::file, R::page, {{{"command", "newExploration"}}}, ""},
    {MenuCommand::recordScenario, "recordScenario", "Record a Scenario…", 0, 0, S::file, R::project, {{{"command", "recordScenario"}}}, ""},
    {MenuCommand::importTests, "importTests", "Import Tests…", 0, 0, S::file, R::project, {{{"command", "importTests"}}}, ""},
    {MenuCommand::openProject, "openProject", "Open Project…", U'o', cmd, S::file, R::page, {}, ""},
    {MenuCommand::uploadBuild, "uploadBuild", "Upload Build…", U'u', shiftCmd, S::file, R::project, {}, ""},
    {MenuCommand::closeWindow, "closeWindow", "Close Window", U'w', cmd, S::file, R::nothing, {}, ""},
    {MenuCommand::find, "find", "Find…", U'f', cmd, S::edit, R::page, {{{"command", "find"}}}, ""},
    {MenuCommand::dashboard, "dashboard", "Dashboard", U'1', cmd, S::view, R::page, {{{"command", "go"}, {"page", "dashboard"}}}, "/dashboard"},
    {MenuCommand::runs, "runs", "Runs", U'2', cmd, S::view, R::page, {{{"command", "go"}, {"page", "runs"}}}, ""},
    {MenuCommand::issues, "issues", "Issues", U'3', cmd, S::view, R::page, {{{"command", "go"}, {"page", "issues"}}}, ""},
    {MenuCommand::scenarios, "scenarios", "Scenarios", U'4', cmd, S::view, R::page, {{{"command", "go"}, {"page", "scenarios"}}}, ""},
    // The page calls this view "explore".
    {MenuCommand::explorations, "explorations", "Explorations", U'5', cmd, S::view, R::project, {{{"command", "go"}, {"page", "explore"}}}, ""},
    {MenuCommand::map, "map", "Map", U'6', cmd, S::view, R::project, {{{"command", "go"}, {"page", "map"}}}, ""},
    {MenuCommand::toggleSidebar, "toggleSidebar", "Collapse Sidebar", U's', controlCmd, S::view, R::page, {{{"command", "toggleSidebar"}}}, ""},
    {MenuCommand::reload, "reload", "Reload Page", U'r', cmd, S::view, R::window, {}, ""},
    {MenuCommand::zoomIn, "zoomIn", "Zoom In", U'+', cmd, S::view, R::window, {}, ""},
    {MenuCommand::zoomOut, "zoomOut", "Zoom Out", U'-', cmd, S::view, R::window, {}, ""},
    {MenuCommand::actualSize, "actualSize", "Actual Size", U'0', cmd, S::view, R::window, {}, ""},
    {MenuCommand::back, "back", "Back", U'[', cmd, S::go, R::window, {}, ""},
    {MenuCommand::forward, "forward", "Forward", U']', cmd, S::go, R::window, {}, ""},
    {MenuCommand::ask, "ask", "Ask Halcyra", U'j', cmd, S::go, R::page, {{{"command", "ask"}}}, ""},
    // The page's search is its command palette.
    {MenuCommand::search, "search", "Search…", U'k', cmd, S::go, R::page, {{{"command", "palette"}}}, ""},
    {MenuCommand::help, "help", "Halcyra Help", 0, 0, S::help, R::nothing, {}, ""},
    {MenuCommand::keyboardShortcuts, "keyboardShortcuts", "Keyboard Shortcuts", 0, 0, S::help, R::nothing, {}, ""},
    {MenuCommand::exportDiagnostics, "exportDiagnostics", "Export Diagnostics…", 0, 0, S::help, R::nothing, {}, ""},
    // Needs nothing, yet has both: with a live page the report is written in the
    // page's feedback form; without one it goes out by mail.
    {MenuCommand::reportIssue, "reportIssue", "Report an Issue…", 0, 0, S::help, R::nothing, {{{"command", "feedback"}, {"kind", "issue"}}}, "/settings?tab=feedback&compose=issue"},
    {MenuCommand::acknowledgements, "acknowledgements", "Acknowledgements", 0, 0, S::help, R::nothing, {}, ""},
}};
// clang-format on

constexpr bool rowsFollowDeclarationOrder() {
    // A new command needs its enum case, its entry in `allMenuCommands` and its row at the same
    // position, with both array sizes raised. A row forgotten at the end is zero-filled, so its
    // command reads as `checkForUpdates` (value 0), which differs from its index and stops the
    // build.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].command != allMenuCommands[i] ||
            static_cast<std::size_t>(rows[i].command) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rowsFollowDeclarationOrder(), "one row per command, in declaration order");

// Indexes without a bounds check, so the argument must be a declared command. The row lives as
// long as the program and its texts are literals, which is why the lookups can hand out string
// views.
const Row& row(MenuCommand command) {
    return rows[static_cast<std::size_t>(command)];
}

// The ends of the page zoom's steps and its actual size; the zoom values the
// bridge hands over are exactly these steps, so exact comparison is meant.
constexpr double largestZoom = 3.0;
constexpr double smallestZoom = 0.5;
constexpr double actualSizeZoom = 1.0;

}  // namespace

std::string_view rawValue(MenuCommand command) {
    return row(command).rawValue;
}

// Compares row by row. No row has an empty raw value, so empty text gives none.
std::optional<MenuCommand> menuCommandFromRawValue(std::string_view text) {
    for (const Row& r : rows) {
        if (r.rawValue == text) return r.command;
    }
    return std::nullopt;
}

std::string_view title(MenuCommand command) {
    return row(command).title;
}

std::string_view title(MenuCommand command, bool sidebarCollapsed) {
    if (command == MenuCommand::toggleSidebar && sidebarCollapsed) return "Expand Sidebar";
    return title(command);
}

// Unpacks the row's bits into a set: `newWindow` has U'n' and `optionCmd`, giving the key n with
// option and command.
std::optional<MenuShortcut> shortcut(MenuCommand command) {
    const Row& r = row(command);
    if (r.key == 0) return std::nullopt;
    std::set<Modifier> modifiers;
    // Only modifiers listed in `allModifiers` are looked for, so a bit outside that list would be
    // dropped.
    for (const Modifier modifier : MenuShortcut::allModifiers) {
        if ((r.modifiers & bit(modifier)) != 0) modifiers.insert(modifier);
    }
    return MenuShortcut(r.key, std::move(modifiers));
}

MenuSection section(MenuCommand command) {
    return row(command).section;
}

// For commands that `isEnabled` settles in its first switch, changing this field in the row
// doesn't change when they are enabled.
MenuRequirement requirement(MenuCommand command) {
    return row(command).requirement;
}

// Copies the row's pairs into a map that owns its strings. `dashboard` yields "command": "go" and
// "page": "dashboard"; `openProject` has no pairs and yields none, although it requires a page.
std::optional<PageCommand> pageCommand(MenuCommand command) {
    PageCommand message;
    for (const auto& [name, value] : row(command).pageCommand) {
        // `settings` fills one of the two slots; without this stop the unused one would add a
        // member with an empty name.
        if (name.empty()) break;
        message.emplace(name, value);
    }
    if (message.empty()) return std::nullopt;
    return message;
}

std::optional<std::string_view> fallbackPath(MenuCommand command) {
    const std::string_view path = row(command).fallbackPath;
    if (path.empty()) return std::nullopt;
    return path;
}

// The first switch returns for commands whose answer needs more than their requirement; the others
// leave it through `default` and are judged by the second.
bool isEnabled(MenuCommand command, const MenuContext& context) {
    switch (command) {
        case MenuCommand::checkForUpdates:
            // The updater knows best whether a check can start; no window is needed.
            return context.canCheckForUpdates;
        case MenuCommand::uploadBuild:
            // One upload at a time: a second would race the first for the same project.
            return context.hasPage && context.hasProject && !context.uploading;
        case MenuCommand::zoomIn:
            // At 3.0 the comparison is false and zooming in is off, while zooming out stays
            // available; at 0.5 it is the other way round.
            return context.hasWindow && context.zoom < largestZoom;
        case MenuCommand::zoomOut:
            return context.hasWindow && context.zoom > smallestZoom;
        case MenuCommand::actualSize:
            return context.hasWindow && context.zoom != actualSizeZoom;
        case MenuCommand::back:
            return context.hasWindow && context.canGoBack;
        case MenuCommand::forward:
            return context.hasWindow && context.canGoForward;
        default:
            break;
    }
    // With a window open but no page state yet, `settings` is enabled through "/settings", while
    // `runs`, which has no fallback path, stays disabled.
    switch (requirement(command)) {
        case MenuRequirement::nothing:
            return true;
        case MenuRequirement::window:
            return context.hasWindow;
        case MenuRequirement::page:
            if (context.hasPage) return true;
            // Until the page reports its state nothing is known to take the command,
            // but a command with a page of its own can still load that page.
            return context.hasWindow && fallbackPath(command).has_value();
        case MenuRequirement::project:
            // A fallback path doesn't count here: loading a page would not supply the open project
            // the command works on.
            return context.hasPage && context.hasProject;
    }
    // Reached only if the requirement matches none of the cases above; the command then stays
    // disabled.
    return false;
}

}  // namespace halcyra
